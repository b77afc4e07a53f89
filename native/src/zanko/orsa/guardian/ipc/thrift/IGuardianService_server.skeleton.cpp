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
#include "zanko/orsa/utils/LogModules.h"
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
using zanko::orsa::guardian::ipc::BoundedBinaryProtocolFactory;
using zanko::orsa::guardian::ipc::GuardianServiceControl;
using zanko::orsa::guardian::ipc::GuardianServiceOptions;
using zanko::orsa::guardian::ipc::PeerCheckingServerSocket;
using zanko::orsa::guardian::ipc::PortTaken;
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

int thriftServiceInitialize() {
  ZLOG(Logger::INFO, kModule, "[thriftServiceInitialize]");
  boost::thread server(&runThriftService, GuardianServiceOptions());
  server.detach();
  return 0;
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
    threadFactory = std::make_shared<ThreadFactory>();
    threadManager = NewThreadManager(threadFactory);
  } catch (const TTransportException& e) {
    ZLOG(Logger::ERROR, kModule, "[runThriftService]exception:" << e.what());
  } catch (const TException& e) {
    ZLOG(Logger::ERROR, kServerModule, "[runThriftService]exception:" << e.what());
  } catch (const std::exception& e) {
    ZLOG(Logger::ERROR, kModule, "[runThriftService]exception:" << e.what());
  }

  // Any local user can listen on the port before the guardian does; giving
  // up on a taken port would leave the agent without the service for good.
  // So a taken port is tried again for as long as it stays taken, and only
  // the first attempt of each such spell logs the failure. Other failures
  // end the thread at the third.
  const int kFailuresToGiveUp = 3;
  int failures = 0;
  bool port_was_taken = false;  // the attempt before found the port taken
  for (long attempt = 1;; ++attempt) {
    ZLOG(Logger::DETAIL, kModule, "[runThriftService]attempt:" << attempt);
    bool failed = false;
    bool port_taken = false;
    try {
      // A stopped thread manager cannot be started again.
      if (attempt > 1) threadManager = NewThreadManager(threadFactory);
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
      // The socket rests its listening event on this loop when accepting
      // runs out of descriptors.
      nbserver->registerEvents(attempt_server->loop.get());
      nbserver->serve();
    } catch (const PortTaken& e) {
      if (!port_was_taken) {
        ZLOG(Logger::ERROR, kServerModule, "[runThriftService]exception:" << e.what());
      }
      port_taken = true;
    } catch (const TTransportException& e) {
      ZLOG(Logger::ERROR, kModule, "[runThriftService]exception:" << e.what());
      failed = true;
    } catch (const TException& e) {
      ZLOG(Logger::ERROR, kServerModule, "[runThriftService]exception:" << e.what());
      failed = true;
    } catch (const std::exception& e) {
      ZLOG(Logger::ERROR, kModule, "[runThriftService]exception:" << e.what());
      failed = true;
    }
    if (options.control) options.control->NotListening();

    try {
      if (threadManager) threadManager->stop();
      if (nbserver) nbserver->stop();
    } catch (const std::exception& e) {
      ZLOG(Logger::ERROR, kModule, "[runThriftService]exception:" << e.what());
      failed = true;
    }
    // Every connection the server still holds goes with it now: the next
    // attempt needs descriptors of its own.
    nbserver.reset();
    port_was_taken = port_taken;
    if (failed && ++failures == kFailuresToGiveUp) break;
    if (!failed && !port_taken) break;
    options.pause_between_attempts(options.retry_pause);
  }

  ZLOG(Logger::FINE, kModule, "[runThriftService]break");
  ZLOG(Logger::ERROR, kModule, "[runThriftService]FAILED to setup IPC service server");
  ZLOG(Logger::INFO, kModule, "[runThriftService]exit");
}
