// The service's worker threads. A worker that cannot be created while a
// thread manager starts must leave a manager that stops and goes at once,
// and no thread behind.

#include "zanko/orsa/guardian/ipc/thrift/WorkerThreadFactory.h"

#include <dirent.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <thrift/concurrency/FunctionRunner.h>
#include <thrift/concurrency/ThreadManager.h>

#include "support/TestSupport.h"
#include "support/Watchdog.h"
#include "zanko/orsa/guardian/RefusingThreadStarter.h"

namespace {

using apache::thrift::concurrency::FunctionRunner;
using apache::thrift::concurrency::ThreadManager;
using orsa_guardian_test::RefusingThreadStarter;
using zanko::orsa::guardian::ipc::WorkerThreadFactory;
using zanko::orsa::guardian::ipc::WorkerThreadsShort;

const int kWorkers = 15;

// The threads of this process. ThreadSanitizer starts a thread of its own
// with the first thread the process creates: one is created first, so that
// counts before and after compare.
int ThreadsOfThisProcess() {
  static const bool sanitizer_thread_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)sanitizer_thread_started;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

std::shared_ptr<ThreadManager> NewManager(const std::shared_ptr<RefusingThreadStarter>& starter) {
  std::shared_ptr<ThreadManager> manager = ThreadManager::newSimpleThreadManager(kWorkers, 0);
  manager->threadFactory(std::make_shared<WorkerThreadFactory>(starter));
  return manager;
}

TEST(WorkerThreadFactoryTest, AManagerWithARefusedWorkerStopsAndGoesAtOnceLeavingNoThread) {
  const struct {
    const char* name;
    int refused;
  } cases[] = {{"the first worker", 1}, {"the seventh of fifteen", 7}, {"the last", kWorkers}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = ThreadsOfThisProcess();
    auto starter = std::make_shared<RefusingThreadStarter>();
    const int refused = c.refused;
    starter->Refuse("IPC worker", [refused](int creation) { return creation == refused; },
                    "no worker\nforged");
    {
      orsa_test::Watchdog watchdog("starting, stopping and releasing the thread manager");
      std::shared_ptr<ThreadManager> manager = NewManager(starter);
      try {
        manager->start();
        ADD_FAILURE() << "the start did not fail";
      } catch (const std::exception& e) {
        EXPECT_NE(nullptr, dynamic_cast<const WorkerThreadsShort*>(&e)) << e.what();
        EXPECT_NE(std::string(e.what()).find("no worker\nforged"), std::string::npos) << e.what();
      }
      EXPECT_EQ(0u, manager->workerCount());
      manager->stop();
      manager.reset();
    }
    EXPECT_EQ(refused, starter->Requests("IPC worker"));
    // The threads made for the workers before the refused one have ended.
    EXPECT_TRUE(orsa_test::WaitFor([&] { return ThreadsOfThisProcess() == before; }))
        << ThreadsOfThisProcess() - before << " threads left";
  }
}

TEST(WorkerThreadFactoryTest, FifteenWorkersRunTasksSideBySideAndEndWithTheirManager) {
  const int before = ThreadsOfThisProcess();
  auto starter = std::make_shared<RefusingThreadStarter>();
  std::shared_ptr<ThreadManager> manager = NewManager(starter);
  manager->start();
  EXPECT_EQ(static_cast<size_t>(kWorkers), manager->workerCount());
  EXPECT_EQ(before + kWorkers, ThreadsOfThisProcess());

  // Each task waits until all of them run: only fifteen threads at once let
  // them end.
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int done = 0;
  for (int i = 0; i < kWorkers; ++i) {
    manager->add(std::make_shared<FunctionRunner>([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++running;
      changed.notify_all();
      changed.wait(lock, [&] { return running == kWorkers; });
      ++done;
      changed.notify_all();
    }));
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return done == kWorkers; }));
  }
  {
    orsa_test::Watchdog watchdog("stopping the thread manager");
    manager->stop();
    manager.reset();
  }
  EXPECT_EQ(kWorkers, starter->Requests("IPC worker"));
  EXPECT_TRUE(orsa_test::WaitFor([&] { return ThreadsOfThisProcess() == before; }))
      << ThreadsOfThisProcess() - before << " threads left";
}

}  // namespace
