#include "zanko/orsa/guardian/ipc/thrift/WorkerThreadFactory.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

using apache::thrift::concurrency::Runnable;
using apache::thrift::concurrency::Thread;

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

namespace {

// What a worker's thread shares with its Thread object. The thread holds the
// object only from start() on: until then the manager owns it alone, and
// dropping it ends the thread unused.
struct Launch {
  enum State { kWaiting, kRun, kDropped };
  std::mutex mutex;
  std::condition_variable changed;
  State state = kWaiting;
  std::shared_ptr<Thread> started;  // handed over by start()
};

void RunOnceStarted(const std::shared_ptr<Launch>& launch) {
  std::shared_ptr<Thread> self;
  {
    std::unique_lock<std::mutex> lock(launch->mutex);
    launch->changed.wait(lock, [&] { return launch->state != Launch::kWaiting; });
    if (launch->state == Launch::kDropped) return;
    self = std::move(launch->started);
  }
  self->setState(Thread::started);
  self->runnable()->run();
  self->setState(Thread::stopping);
}

class PrestartedThread : public Thread {
 public:
  PrestartedThread(std::shared_ptr<Runnable> runnable, std::shared_ptr<Launch> launch)
      : Thread(true, std::move(runnable)), launch_(std::move(launch)) {}

  // A thread that was started was detached then; only one that never was
  // still waits, and it ends here without having run anything. No start()
  // can come any more, and the waiting thread never holds this object, so
  // the join cannot be from the thread itself.
  ~PrestartedThread() override {
    if (!os_thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(launch_->mutex);
      launch_->state = Launch::kDropped;
      launch_->changed.notify_all();
    }
    os_thread_.join();
  }

  void Adopt(boost::thread thread) { os_thread_ = std::move(thread); }

  void start() override {
    if (getState() != uninitialized) return;
    setState(starting);
    // Detached before the hand-over: from then on the thread itself may drop
    // the last reference, and its destructor must find nothing to join.
    os_thread_.detach();
    std::lock_guard<std::mutex> lock(launch_->mutex);
    launch_->started = shared_from_this();
    launch_->state = Launch::kRun;
    launch_->changed.notify_all();
  }

 private:
  const std::shared_ptr<Launch> launch_;
  boost::thread os_thread_;
};

}  // namespace

WorkerThreadFactory::WorkerThreadFactory(std::shared_ptr<ThreadStarter> starter)
    : ThreadFactory(true),
      starter_(starter ? std::move(starter) : std::make_shared<ThreadStarter>()) {}

std::shared_ptr<Thread> WorkerThreadFactory::newThread(std::shared_ptr<Runnable> runnable) const {
  try {
    auto launch = std::make_shared<Launch>();
    auto thread = std::make_shared<PrestartedThread>(runnable, launch);
    thread->Adopt(starter_->Start("IPC worker", [launch] { RunOnceStarted(launch); }));
    runnable->thread(thread);
    return thread;
  } catch (const std::exception& e) {
    throw WorkerThreadsShort(e.what());
  }
}

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
