#ifndef ZANKO_ORSA_GUARDIAN_IPC_THRIFT_WORKERTHREADFACTORY_H
#define ZANKO_ORSA_GUARDIAN_IPC_THRIFT_WORKERTHREADFACTORY_H

#include <memory>
#include <stdexcept>

#include <thrift/concurrency/ThreadFactory.h>

#include "zanko/orsa/guardian/ThreadStarter.h"

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

// Raised by WorkerThreadFactory::newThread when a worker's thread cannot be
// created: processes or memory are short for now. Its text is the cause's.
class WorkerThreadsShort : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The thread factory of the service's thread managers. Its newThread()
// already creates the worker's thread, which waits until the manager starts
// it; start() then only lets it run and cannot fail.
//
// A thread manager counts all of its workers before it starts the first one,
// and once a start has failed it waits, in that start and in its stop (its
// destructor stops it too), for workers that will never run. A creation that
// fails here fails in newThread(), before the manager has counted anything:
// its start throws WorkerThreadsShort, and it can be stopped and released at
// once. The threads already made for the same start end unused when the
// manager drops their Thread objects, which wait for them to end.
class WorkerThreadFactory : public apache::thrift::concurrency::ThreadFactory {
 public:
  // Detached threads, as the library's default factory makes them. null:
  // the daemon's starter.
  explicit WorkerThreadFactory(std::shared_ptr<ThreadStarter> starter = nullptr);

  // Throws WorkerThreadsShort when the thread cannot be created.
  std::shared_ptr<apache::thrift::concurrency::Thread> newThread(
      std::shared_ptr<apache::thrift::concurrency::Runnable> runnable) const override;

 private:
  const std::shared_ptr<ThreadStarter> starter_;
};

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_IPC_THRIFT_WORKERTHREADFACTORY_H
