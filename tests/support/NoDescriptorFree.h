#ifndef ORSA_TESTS_SUPPORT_NODESCRIPTORFREE_H
#define ORSA_TESTS_SUPPORT_NODESCRIPTORFREE_H

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

#include "support/SanitizerWake.h"

namespace orsa_test {

// Every descriptor number below a lowered soft limit taken, for as long as
// the object lives: a process that has just taken its last free descriptor
// (as a server whose accept took it). Copies of `open_fd` fill the table;
// Free gives some or all back. The process must have no other thread that opens
// descriptors meanwhile.
class NoDescriptorFree {
 public:
  explicit NoDescriptorFree(int open_fd) {
    WakeThreadSanitizerSymbolizer();
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    lowered_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    int fd;
    while ((fd = fcntl(open_fd, F_DUPFD_CLOEXEC, 0)) >= 0) fillers_.push_back(fd);
    error_ = errno;
  }
  ~NoDescriptorFree() { Free(); }
  NoDescriptorFree(const NoDescriptorFree&) = delete;
  NoDescriptorFree& operator=(const NoDescriptorFree&) = delete;

  bool full() const { return error_ == EMFILE && !fillers_.empty(); }
  void Free(std::size_t count) {
    for (; count > 0 && !fillers_.empty(); --count) {
      close(fillers_.back());
      fillers_.pop_back();
    }
  }
  // Every descriptor given back and the limit restored.
  void Free() {
    Free(fillers_.size());
    if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
  }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  std::vector<int> fillers_;
  int error_ = 0;
};

}  // namespace orsa_test

#endif  // ORSA_TESTS_SUPPORT_NODESCRIPTORFREE_H
