// The guardian's own service: IGuardianService on 127.0.0.1:9911.

#include <memory>
#include <thread>

#include <boost/thread/thread.hpp>
#include <event2/event.h>
#include <thrift/TProcessor.h>
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/concurrency/ThreadManager.h>
#include <thrift/server/TNonblockingServer.h>
#include <thrift/transport/TTransportException.h>

#include "IGuardianService.h"
#include "zanko/orsa/guardian/ipc/thrift/BoundedBinaryProtocol.h"
#include "zanko/orsa/guardian/ipc/thrift/GuardianServiceServer.h"
#include "zanko/orsa/guardian/ipc/thrift/IGuardianServiceHandler.h"
#include "zanko/orsa/guardian/ipc/thrift/PeerCheckingServerSocket.h"
#include "zanko/orsa/guardian/ipc/thrift/WorkerThreadFactory.h"
#include "zanko/orsa/utils/LogModules.h"
#include "zanko/utils/LogEscape.h"
#include "zanko/utils/Logger.h"

using apache::thrift::TException;
using apache::thrift::TProcessor;
using apache::thrift::concurrency::ThreadFactory;
using apache::thrift::concurrency::ThreadManager;
using apache::thrift::protocol::TProtocolFactory;
using apache::thrift::server::TNonblockingServer;
using apache::thrift::server::TServer;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::transport::TTransportException;
using zanko::orsa::agent::ipc::thrift::IGuardianServiceIf;
using zanko::orsa::agent::ipc::thrift::IGuardianServiceProcessor;
using zanko::orsa::guardian::ThreadStarter;
using zanko::orsa::guardian::ipc::BoundedBinaryProtocolFactory;
using zanko::orsa::guardian::ipc::GuardianServiceControl;
using zanko::orsa::guardian::ipc::GuardianServiceOptions;
using zanko::orsa::guardian::ipc::PeerCheckingServerSocket;
using zanko::orsa::guardian::ipc::PortTaken;
using zanko::orsa::guardian::ipc::WorkerThreadFactory;
using zanko::orsa::guardian::ipc::WorkerThreadsShort;
using zanko::utils::EscapeForLog;
using zanko::utils::Logger;

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

int GuardianServiceControl::WaitListening(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return port_ != 0; });
  return port_;
}

void GuardianServiceControl::Stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The library loses a stop that comes before its event loop has set up its
  // wake-up pipe, which is after the server reports that it listens: repeat
  // it until serving has ended.
  for (;;) {
    std::shared_ptr<TServer> server = server_.lock();
    if (!server) break;
    lock.unlock();
    server->stop();
    server.reset();
    lock.lock();
    changed_.wait_for(lock, std::chrono::milliseconds(10), [this] { return server_.expired(); });
  }
}

void GuardianServiceControl::Listening(const std::shared_ptr<TServer>& server, int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  server_ = server;
  port_ = port;
  changed_.notify_all();
}

void GuardianServiceControl::NotListening() {
  std::lock_guard<std::mutex> lock(mutex_);
  server_.reset();
  port_ = 0;
  changed_.notify_all();
}

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

namespace {

const char* const kModule = zanko::orsa::utils::kIpcModule;
const char* const kServerModule = zanko::orsa::utils::kIpcServerModule;

// Tells the control that the server of this attempt listens.
class ListeningReporter : public TServerEventHandler {
 public:
  ListeningReporter(std::weak_ptr<TNonblockingServer> server,
                    std::shared_ptr<GuardianServiceControl> control)
      : server_(std::move(server)), control_(std::move(control)) {}

  void preServe() override {
    if (std::shared_ptr<TNonblockingServer> server = server_.lock()) {
      control_->Listening(server, server->getListenPort());
    }
  }

 private:
  const std::weak_ptr<TNonblockingServer> server_;
  const std::shared_ptr<GuardianServiceControl> control_;
};

// An attempt's server with the event loop that it runs on, which must
// outlive it (its connections and timers are events of the loop). Whoever
// drops the last reference to the server destroys both in that order.
struct ServerOnItsLoop {
  std::unique_ptr<event_base, decltype(&event_base_free)> loop{event_base_new(), &event_base_free};
  std::shared_ptr<TNonblockingServer> server;  // after `loop`: destroyed first
};

std::shared_ptr<ThreadManager> NewThreadManager(const std::shared_ptr<ThreadFactory>& factory) {
  std::shared_ptr<ThreadManager> manager =
      ThreadManager::newSimpleThreadManager(zanko::orsa::guardian::ipc::kGuardianServiceWorkers, 0);
  manager->threadFactory(factory);
  return manager;
}

}  // namespace

int thriftServiceInitialize(ThreadStarter& starter) {
  ZLOG(Logger::INFO, kModule, "[thriftServiceInitialize]");
  startThriftServiceThread(starter);
  return 0;
}

void startThriftServiceThread(ThreadStarter& starter) {
  starter.Start("IPC server", [] { runThriftService(GuardianServiceOptions()); }).detach();
}

// The server objects are the thread's own: one thread serves, and nothing
// else reads them. They stay alive for as long as it serves.
void runThriftService(const GuardianServiceOptions& options) {
  ZLOG(Logger::INFO, kModule, "[runThriftService]enter");
  std::shared_ptr<IGuardianServiceIf> handler;
  std::shared_ptr<TProcessor> processor;
  std::shared_ptr<TProtocolFactory> protocolFactory;
  std::shared_ptr<ThreadManager> threadManager;
  std::shared_ptr<ThreadFactory> threadFactory;
  std::shared_ptr<TNonblockingServer> nbserver;

  try {
    handler = options.handler ? options.handler : std::make_shared<IGuardianServiceHandler>();
    processor = std::make_shared<IGuardianServiceProcessor>(handler);
    protocolFactory = std::make_shared<BoundedBinaryProtocolFactory>();
    threadFactory = std::make_shared<WorkerThreadFactory>(options.thread_starter);
    threadManager = NewThreadManager(threadFactory);
  } catch (const TTransportException& e) {
    ZLOG(Logger::ERROR, kModule, "[runThriftService]exception:" << EscapeForLog(e.what()));
  } catch (const TException& e) {
    ZLOG(Logger::ERROR, kServerModule, "[runThriftService]exception:" << EscapeForLog(e.what()));
  } catch (const std::exception& e) {
    ZLOG(Logger::ERROR, kModule, "[runThriftService]exception:" << EscapeForLog(e.what()));
  }

  // Any local user can listen on the port before the guardian does, and a
  // shortage of processes or memory can keep the workers from starting:
  // giving up on either would leave the agent without the service for good.
  // Both are tried again for as long as they last. The log is everyone's to
  // read and its history is bounded, so a spell of failed attempts writes
  // each of the two failures once and one line when serving comes back,
  // however long it lasts. Other failures end the thread at the third.
  const int kFailuresToGiveUp = 3;
  int failures = 0;
  int failed_in_a_row = 0;  // attempts since the service last listened
  bool port_taken_logged = false;
  bool threads_short_logged = false;
  for (bool first = true;; first = false) {
    bool failed = false;
    bool retried = false;  // failed for a cause that passes
    try {
      // A stopped thread manager cannot be started again.
      if (!first) threadManager = NewThreadManager(threadFactory);
      if (!threadManager) throw TException("no thread manager");
      threadManager->start();
      auto attempt_server = std::make_shared<ServerOnItsLoop>();
      if (!attempt_server->loop) throw TException("event_base_new() failed");
      auto socket = std::make_shared<PeerCheckingServerSocket>(
          options.address, options.port, options.trusted_peer_uid, attempt_server->loop.get(),
          options.accept_pause, zanko::orsa::guardian::ipc::RefusalLogLimiter(),
          options.peer_owner);
      attempt_server->server = std::make_shared<TNonblockingServer>(processor, protocolFactory,
                                                                    socket, threadManager);
      nbserver = std::shared_ptr<TNonblockingServer>(attempt_server, attempt_server->server.get());
      if (options.control) {
        nbserver->setServerEventHandler(
            std::make_shared<ListeningReporter>(nbserver, options.control));
      }
      // Listens. The socket rests its listening event on this loop when
      // accepting runs out of descriptors.
      nbserver->registerEvents(attempt_server->loop.get());
      if (failed_in_a_row > 0) {
        ZLOG(Logger::INFO, kModule,
             "[runThriftService]serving again after failed attempts:" << failed_in_a_row);
      }
      failed_in_a_row = 0;
      port_taken_logged = false;
      threads_short_logged = false;
      nbserver->serve();
    } catch (const PortTaken& e) {
      if (!port_taken_logged) {
        ZLOG(Logger::ERROR, kServerModule,
             "[runThriftService]exception:" << EscapeForLog(e.what()));
      }
      port_taken_logged = true;
      retried = true;
    } catch (const WorkerThreadsShort& e) {
      if (!threads_short_logged) {
        ZLOG(Logger::ERROR, kModule, "[runThriftService]exception:" << EscapeForLog(e.what()));
      }
      threads_short_logged = true;
      retried = true;
    } catch (const TTransportException& e) {
      ZLOG(Logger::ERROR, kModule, "[runThriftService]exception:" << EscapeForLog(e.what()));
      failed = true;
    } catch (const TException& e) {
      ZLOG(Logger::ERROR, kServerModule, "[runThriftService]exception:" << EscapeForLog(e.what()));
      failed = true;
    } catch (const std::exception& e) {
      ZLOG(Logger::ERROR, kModule, "[runThriftService]exception:" << EscapeForLog(e.what()));
      failed = true;
    }
    if (options.control) options.control->NotListening();

    // A thread manager whose workers could not all be created has counted
    // none of them: its stop does not wait.
    try {
      if (threadManager) threadManager->stop();
      if (nbserver) nbserver->stop();
    } catch (const std::exception& e) {
      ZLOG(Logger::ERROR, kModule, "[runThriftService]exception:" << EscapeForLog(e.what()));
      failed = true;
    }
    // Every connection the server still holds goes with it now: the next
    // attempt needs descriptors of its own.
    nbserver.reset();
    if (failed || retried) ++failed_in_a_row;
    if (failed && ++failures == kFailuresToGiveUp) break;
    if (!failed && !retried) break;  // serving ended by itself
    options.pause_between_attempts(options.retry_pause);
  }

  ZLOG(Logger::FINE, kModule, "[runThriftService]break");
  ZLOG(Logger::ERROR, kModule, "[runThriftService]FAILED to setup IPC service server");
  ZLOG(Logger::INFO, kModule, "[runThriftService]exit");
}
