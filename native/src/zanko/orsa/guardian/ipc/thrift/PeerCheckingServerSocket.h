#ifndef ZANKO_ORSA_GUARDIAN_IPC_THRIFT_PEERCHECKINGSERVERSOCKET_H
#define ZANKO_ORSA_GUARDIAN_IPC_THRIFT_PEERCHECKINGSERVERSOCKET_H

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <thrift/Thrift.h>
#include <thrift/transport/TNonblockingServerTransport.h>

#include "zanko/orsa/guardian/ipc/thrift/RefusalLogLimiter.h"
#include "zanko/orsa/utils/PeerOwner.h"

struct event;
struct event_base;

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

// How long accepting rests after it ran out of descriptors or memory.
const std::chrono::milliseconds kAcceptPause(200);

// Raised by listen() when another socket holds the address and port: the
// service can listen once that socket lets them go.
class PortTaken : public apache::thrift::TException {
 public:
  using apache::thrift::TException::TException;
};

// The uid owning the other end of an accepted connection, with the answers
// of utils::PeerOwnerLookup (utils::kPeerOwnerNotNow: ask again later).
using PeerOwnerFunction = utils::PeerOwnerFunction;

// The guardian service's listening socket, for a TNonblockingServer whose
// I/O thread runs `loop` (given to the server with registerEvents before it
// serves; the loop must outlive this object).
//
// Any local user can reach a loopback port, and the service runs packages
// and reboots as root; so every accepted connection whose other end is not
// owned by `trusted_uid` (root in the daemon) is closed before any of its
// requests is read, with a WARNING naming the peer's port and uid (a few a
// second; RefusalLogLimiter counts the rest).
//
// An accept that fails for want of descriptors or memory, or for a passing
// cause, does not end serving: the server is handed a connection that is
// already closed (a reserve descriptor kept for the purpose), and after a
// resource failure the listening event rests for `accept_pause` while
// connections that end give their descriptors back. Other accept failures
// end serving. A connection whose owner cannot be looked up now, for want
// of descriptors or memory, is neither served nor refused: it is held
// aside, the server is handed the closed connection in its place and
// accepting rests as after a resource failure; at the resume that
// connection's owner is asked again before anything new is accepted.
//
// Every descriptor it makes is close-on-exec from its creation: no child of
// the guardian keeps the port or a caller's connection. Runs on the server's
// I/O thread.
class PeerCheckingServerSocket : public apache::thrift::transport::TNonblockingServerTransport {
 public:
  // Throws TTransportException when its stand-in sockets cannot be made.
  // `peer_owner` null: a utils::PeerOwnerLookup kept for the socket's life.
  PeerCheckingServerSocket(const std::string& address, int port, long trusted_uid,
                           event_base* loop,
                           std::chrono::milliseconds accept_pause = kAcceptPause,
                           RefusalLogLimiter refusal_log = RefusalLogLimiter(),
                           PeerOwnerFunction peer_owner = nullptr);
  ~PeerCheckingServerSocket() override;
  PeerCheckingServerSocket(const PeerCheckingServerSocket&) = delete;
  PeerCheckingServerSocket& operator=(const PeerCheckingServerSocket&) = delete;

  // A failure to listen is raised as a TException, the kind the service's
  // log files it under: PortTaken when another socket holds the port, a
  // plain one otherwise (address missing, no descriptor).
  void listen() override;
  // Hands the server a descriptor of the listening socket of its own: its
  // I/O thread closes it when the server is destroyed.
  THRIFT_SOCKET getSocketFD() override;
  int getPort() override { return port_; }
  int getListenPort() override { return listen_port_; }
  void close() override;

 protected:
  std::shared_ptr<apache::thrift::transport::TSocket> acceptImpl() override;

 private:
  std::shared_ptr<apache::thrift::transport::TSocket> AcceptFailed(int error);
  std::shared_ptr<apache::thrift::transport::TSocket> HoldAside(int client,
                                                                const sockaddr_storage& address,
                                                                socklen_t length);
  std::shared_ptr<apache::thrift::transport::TSocket> HandOverReserve(event* listening, bool rest);
  void Refuse(int client, long uid);
  void Release();
  bool MakeReserve() noexcept;  // false: no reserve yet
  void PauseAccepting();
  static void OnResume(int, short, void* self);
  static void OnRefusalLogDue(int, short, void* self);

  const std::string address_;
  const int port_;
  const long trusted_uid_;
  event_base* const loop_;
  const std::chrono::milliseconds accept_pause_;
  RefusalLogLimiter refusal_log_;
  PeerOwnerFunction peer_owner_;

  int listen_fd_ = -1;
  int server_fd_ = -1;
  bool server_fd_handed_over_ = false;
  int listen_port_ = 0;
  // A socket whose other end is closed: a refused connection's descriptor is
  // turned into a copy of it, so the server reads end-of-file and drops the
  // connection without reading anything of the client's.
  int closed_peer_fd_ = -1;
  // A copy of it, with the server's socket for it, made in advance and
  // handed to the server when accept fails: it must get a connection, and
  // there may be neither a descriptor nor memory to make one then.
  std::shared_ptr<apache::thrift::transport::TSocket> reserve_;
  bool accept_failing_ = false;   // since the last accept that succeeded
  // The connection held aside until its owner can be looked up, -1: none.
  int held_fd_ = -1;
  sockaddr_storage held_address_{};
  socklen_t held_length_ = 0;
  bool lookup_failing_ = false;  // since the last owner that could be looked up
  event* paused_listen_ = nullptr;  // the server's listening event while it rests
  event* resume_timer_ = nullptr;
  event* refusal_log_timer_ = nullptr;
};

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_IPC_THRIFT_PEERCHECKINGSERVERSOCKET_H
