#ifndef ZANKO_ORSA_GUARDIAN_IPC_THRIFT_GUARDIANSERVICESERVER_H
#define ZANKO_ORSA_GUARDIAN_IPC_THRIFT_GUARDIANSERVICESERVER_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "IGuardianService.h"
#include "zanko/orsa/guardian/Intervals.h"
#include "zanko/orsa/guardian/ThreadStarter.h"
#include "zanko/orsa/guardian/ipc/thrift/PeerCheckingServerSocket.h"

namespace apache {
namespace thrift {
namespace server {
class TServer;
}  // namespace server
}  // namespace thrift
}  // namespace apache

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

// Lets a caller learn when and where the service listens and end its
// serving; the daemon uses none. Thread-safe.
class GuardianServiceControl {
 public:
  // The port being served, 0 when not listening within `timeout`.
  int WaitListening(std::chrono::milliseconds timeout);
  // Ends the serving that is listening now; runThriftService then ends as
  // after serving that ended by itself.
  void Stop();

  // Called by the server thread.
  void Listening(const std::shared_ptr<apache::thrift::server::TServer>& server, int port);
  void NotListening();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::weak_ptr<apache::thrift::server::TServer> server_;
  int port_ = 0;
};

// How the guardian's service runs. The defaults are the daemon's.
struct GuardianServiceOptions {
  std::string address = "127.0.0.1";  // the only address listened on
  int port = 9911;                    // 0: a free port (tests)
  long trusted_peer_uid = 0;          // owner a client's socket must have
  std::chrono::milliseconds retry_pause = kIpcRetryPause;
  // Waits retry_pause between attempts. Tests pass their own to look at the
  // service between two attempts, or to count them.
  std::function<void(std::chrono::milliseconds)> pause_between_attempts =
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  // Accepting rests this long after it ran out of descriptors or memory.
  std::chrono::milliseconds accept_pause = kAcceptPause;
  // null: the real look-up. Tests pass one that fails for want of resources.
  PeerOwnerFunction peer_owner;
  // null: a new IGuardianServiceHandler.
  std::shared_ptr<zanko::orsa::agent::ipc::thrift::IGuardianServiceIf> handler;
  std::shared_ptr<GuardianServiceControl> control;  // null: nobody watches
  // Creates the workers' threads; null: the daemon's. Tests pass one that
  // refuses chosen workers.
  std::shared_ptr<ThreadStarter> thread_starter;
};

// Workers of each attempt's thread manager: requests served at once.
const int kGuardianServiceWorkers = 15;

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

// Logs its start, then starts the detached IPC server thread, created by
// `starter`, running runThriftService with the daemon's options; returns 0.
// Throws boost::thread_resource_error when the thread cannot be created.
int thriftServiceInitialize(zanko::orsa::guardian::ThreadStarter& starter);
// The same start without its log line, for a caller that tries again.
void startThriftServiceThread(zanko::orsa::guardian::ThreadStarter& starter);

// The body of the IPC server thread: serves IGuardianService (framed
// transport, binary protocol, kGuardianServiceWorkers workers), attempts
// retry_pause apart. An attempt that finds the port taken, or cannot create
// its workers for want of processes or memory, is followed by another for
// as long as that lasts; a spell of such attempts logs each of the two
// failures once and one line when the service listens again. Returns when a
// third attempt has failed otherwise, or serving ended by itself.
void runThriftService(const zanko::orsa::guardian::ipc::GuardianServiceOptions& options);

#endif  // ZANKO_ORSA_GUARDIAN_IPC_THRIFT_GUARDIANSERVICESERVER_H
