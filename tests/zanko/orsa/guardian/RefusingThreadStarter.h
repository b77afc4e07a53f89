#ifndef ORSA_TESTS_GUARDIAN_REFUSINGTHREADSTARTER_H
#define ORSA_TESTS_GUARDIAN_REFUSINGTHREADSTARTER_H

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <boost/thread/exceptions.hpp>

#include "zanko/orsa/guardian/ThreadStarter.h"

namespace orsa_guardian_test {

// Refuses the creation of chosen threads the way a shortage of processes or
// memory does, with the thread library's resource error. Threads are chosen
// by role and by the number of their creation within that role, counted from
// 1 ("the 7th IPC worker"). A role may get a stand-in body that runs instead
// of the one given: the guardian's own service and keeper must not run in a
// unit test. Thread-safe.
class RefusingThreadStarter : public zanko::orsa::guardian::ThreadStarter {
 public:
  using Choice = std::function<bool(int creation)>;

  // Creations of `role` for which `refuse` holds are refused; the refusal's
  // text is `what`.
  void Refuse(const std::string& role, Choice refuse, std::string what = "no thread for the test") {
    std::lock_guard<std::mutex> lock(mutex_);
    refusals_[role] = Refusal{std::move(refuse), std::move(what)};
  }
  void StandIn(const std::string& role, std::function<void()> body) {
    std::lock_guard<std::mutex> lock(mutex_);
    stand_ins_[role] = std::move(body);
  }
  // Creations asked for, refused ones included.
  int Requests(const std::string& role) {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_[role];
  }
  int Refused(const std::string& role) {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_[role];
  }

  boost::thread Start(const std::string& role, std::function<void()> body) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const int creation = ++requests_[role];
      const auto refusal = refusals_.find(role);
      if (refusal != refusals_.end() && refusal->second.refuse(creation)) {
        ++refused_[role];
        throw boost::thread_resource_error(EAGAIN, refusal->second.what.c_str());
      }
      const auto stand_in = stand_ins_.find(role);
      if (stand_in != stand_ins_.end()) body = stand_in->second;
    }
    return ThreadStarter::Start(role, std::move(body));
  }

 private:
  struct Refusal {
    Choice refuse;
    std::string what;
  };
  std::mutex mutex_;
  std::map<std::string, Refusal> refusals_;
  std::map<std::string, std::function<void()>> stand_ins_;
  std::map<std::string, int> requests_;
  std::map<std::string, int> refused_;
};

}  // namespace orsa_guardian_test

#endif  // ORSA_TESTS_GUARDIAN_REFUSINGTHREADSTARTER_H
