#ifndef ZANKO_ORSA_GUARDIAN_IPC_THRIFT_PEERCHECKINGSERVERSOCKET_H
#define ZANKO_ORSA_GUARDIAN_IPC_THRIFT_PEERCHECKINGSERVERSOCKET_H

#include <memory>
#include <string>

#include <thrift/transport/TNonblockingServerSocket.h>

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

// The guardian service's listening socket. Any local user can reach a
// loopback port, and the service runs packages and reboots as root; so every
// accepted connection whose other end is not owned by `trusted_uid` (root in
// the daemon) is closed before any of its requests is read, with a WARNING
// naming the peer's port and uid. The listening socket and every accepted
// one are closed on exec: no child of the guardian keeps them. Runs on the
// server's I/O thread.
class PeerCheckingServerSocket : public apache::thrift::transport::TNonblockingServerSocket {
 public:
  // Throws TTransportException when its stand-in socket cannot be made.
  PeerCheckingServerSocket(const std::string& address, int port, long trusted_uid);
  ~PeerCheckingServerSocket() override;

  // A failure to listen (port taken, address missing) is raised as a plain
  // TException, the kind the service's log files it under.
  void listen() override;

 protected:
  std::shared_ptr<apache::thrift::transport::TSocket> createSocket(THRIFT_SOCKET client) override;

 private:
  const long trusted_uid_;
  // A socket whose other end is closed: a refused connection's descriptor is
  // turned into a copy of it, so the server reads end-of-file and drops the
  // connection without reading anything of the client's.
  int closed_peer_fd_ = -1;
};

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_IPC_THRIFT_PEERCHECKINGSERVERSOCKET_H
