#include "zanko/orsa/guardian/ipc/thrift/PeerCheckingServerSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "zanko/orsa/guardian/ipc/thrift/CloseOnExec.h"
#include "zanko/orsa/utils/LogModules.h"
#include "zanko/orsa/utils/PeerOwner.h"
#include "zanko/utils/Logger.h"

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;

namespace {

// The peer's port, 0 when it cannot be read.
int PeerPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

}  // namespace

PeerCheckingServerSocket::PeerCheckingServerSocket(const std::string& address, int port,
                                                   long trusted_uid)
    : TNonblockingServerSocket(address, port), trusted_uid_(trusted_uid) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw TTransportException(TTransportException::NOT_OPEN, "socketpair()", errno);
  }
  ::close(pair[1]);
  closed_peer_fd_ = pair[0];
}

PeerCheckingServerSocket::~PeerCheckingServerSocket() {
  if (closed_peer_fd_ >= 0) ::close(closed_peer_fd_);
}

void PeerCheckingServerSocket::listen() {
  try {
    TNonblockingServerSocket::listen();
  } catch (const TTransportException& e) {
    throw apache::thrift::TException(e.what());
  }
  CloseOnExec(getSocketFD());
}

std::shared_ptr<TSocket> PeerCheckingServerSocket::createSocket(THRIFT_SOCKET client) {
  CloseOnExec(client);
  const long uid = utils::PeerSocketOwnerUid(client);
  if (uid != trusted_uid_) {
    ZLOG(zanko::utils::Logger::WARNING, zanko::orsa::utils::kIpcModule,
         "refused connection: peer port:" << PeerPort(client) << ",uid:" << uid);
    // dup3 onto the accepted descriptor closes the connection and cannot
    // fail for want of a free descriptor. Nothing can be thrown from here:
    // the server's accept runs under libevent and would stop serving.
    if (dup3(closed_peer_fd_, client, O_CLOEXEC) < 0) shutdown(client, SHUT_RDWR);
  }
  return TNonblockingServerSocket::createSocket(client);
}

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
