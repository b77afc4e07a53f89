/*
 * Accepts connections for a nonblocking Thrift server and checks, before anything is read, that
 * each connection's other end is owned by the trusted uid. The constructor makes a socket whose
 * peer is already closed. Copies of it turn a refused connection into end-of-file, and one copy is
 * kept as the reserve that is handed to the server when accept fails or an owner look-up must
 * wait. On those paths acceptImpl goes through AcceptFailed or HoldAside to HandOverReserve, which
 * may take the server's listening event off the loop and arm resume_timer_. OnResume puts the
 * event back once a new reserve exists. listen() must run before acceptImpl and getSocketFD.
 */
#include "zanko/orsa/guardian/ipc/thrift/PeerCheckingServerSocket.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "zanko/orsa/utils/LogModules.h"
#include "zanko/orsa/utils/OutOfResources.h"
#include "zanko/orsa/utils/PeerOwner.h"
#include "zanko/utils/Logger.h"

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

using apache::thrift::TException;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;
using zanko::utils::Logger;

namespace {

const char* const kModule = zanko::orsa::utils::kIpcModule;

// The peer's port, 0 when it cannot be read.
int PeerPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  // Any failure, or a family other than IPv4 or IPv6 such as AF_UNIX, gives 0, so the log line is
  // still written.
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

// Gone by the next accept: a connection that ended while queued, a signal,
// a spurious wake-up, and the network errors that Linux passes on from the
// connection to its accept.
bool Passing(int error) {
  switch (error) {
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// Splits milliseconds into seconds and microseconds: 1250 ms gives tv_sec 1 and tv_usec 250000,
// and the default 200 ms gives 0 and 200000.
timeval ToTimeval(std::chrono::milliseconds interval) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(interval.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((interval.count() % 1000) * 1000);
  return tv;
}

// The server's socket for an accepted descriptor, which it
// owns from then on; the descriptor is closed when this fails.
std::shared_ptr<TSocket> SocketFor(const int fd) {
  try {
    return std::make_shared<TSocket>(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// Setting -1 afterwards makes a second call do nothing, so close() and Release() may both run, in
// either order.
void CloseIfOpen(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

PeerCheckingServerSocket::PeerCheckingServerSocket(const std::string& address, int port,
                                                   long trusted_uid, event_base* loop,
                                                   std::chrono::milliseconds accept_pause,
                                                   RefusalLogLimiter refusal_log,
                                                   PeerOwnerFunction peer_owner)
    : address_(address),
      port_(port),
      trusted_uid_(trusted_uid),
      loop_(loop),
      accept_pause_(accept_pause),
      refusal_log_(std::move(refusal_log)),
      peer_owner_(peer_owner ? std::move(peer_owner) : utils::PeerOwnerLookupFunction()) {
  // Only one end is kept and the other is closed at once, so any read on pair[0] sees end-of-file;
  // it is nonblocking, so such a read never waits.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    throw TTransportException(TTransportException::NOT_OPEN, "socketpair()", errno);
  }
  ::close(pair[1]);
  closed_peer_fd_ = pair[0];
  // Both timers belong to `loop`, the same loop whose listening event drives acceptImpl.
  resume_timer_ = evtimer_new(loop_, &PeerCheckingServerSocket::OnResume, this);
  refusal_log_timer_ = evtimer_new(loop_, &PeerCheckingServerSocket::OnRefusalLogDue, this);
  if (resume_timer_ == nullptr || refusal_log_timer_ == nullptr) {
    // A constructor that throws gets no destructor, so Release frees whichever timer was made and
    // closes closed_peer_fd_ here.
    Release();
    throw TTransportException(TTransportException::NOT_OPEN, "evtimer_new()");
  }
}

PeerCheckingServerSocket::~PeerCheckingServerSocket() {
  Release();
}

void PeerCheckingServerSocket::Release() {
  // close() runs first: it takes the resume timer off the loop and closes the held and listening
  // descriptors before the timers are freed.
  close();
  if (resume_timer_ != nullptr) event_free(resume_timer_);
  if (refusal_log_timer_ != nullptr) event_free(refusal_log_timer_);
  resume_timer_ = refusal_log_timer_ = nullptr;
  // The reserve's TSocket owns a copy of closed_peer_fd_, so it is dropped before the original is
  // closed.
  reserve_.reset();
  CloseIfOpen(&closed_peer_fd_);
}

THRIFT_SOCKET PeerCheckingServerSocket::getSocketFD() {
  // From here on close() leaves server_fd_ for the server to close. A call before listen() returns
  // -1 and marks nothing.
  server_fd_handed_over_ = server_fd_ >= 0;
  return server_fd_;
}

void PeerCheckingServerSocket::listen() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port_);
  const int resolved = getaddrinfo(address_.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) {
    throw TException(std::string("Could not resolve host for server socket: ") +
                     gai_strerror(resolved));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);

  int error = 0;
  const char* failed = "Could not bind";
  // Tries each resolved address in order and stops at the first one that binds and listens.
  // `error` and `failed` keep the last failure, and the exception reports that one.
  for (const addrinfo* a = found; a != nullptr && listen_fd_ < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          a->ai_protocol);
    if (fd < 0) {
      error = errno;
      failed = "Could not create server socket";
      continue;
    }
    // As the library's own server socket: a restarted guardian can bind at
    // once, and accepted connections inherit keep-alive and no delay.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      failed = "Could not bind";
      ::close(fd);
      continue;
    }
    if (::listen(fd, 1024) != 0) {
      error = errno;
      failed = "Could not listen";
      ::close(fd);
      continue;
    }
    listen_fd_ = fd;
  }
  if (listen_fd_ < 0) {
    const std::string what = std::string(failed) + ": " + std::strerror(error);
    // Only the errno of the last attempt decides: EADDRINUSE gives PortTaken, anything else gives
    // a plain TException.
    if (error == EADDRINUSE) throw PortTaken(what);
    throw TException(what);
  }

  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  // With port 0 the kernel picks the port, and getListenPort reports the one actually bound; a
  // failing getsockname leaves it at 0.
  if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    listen_port_ = bound.ss_family == AF_INET6
                       ? ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port)
                       : ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  }
  // The server gets a duplicate, so its copy and listen_fd_ are closed separately. The first
  // reserve is made here, so the first failing accept already finds one.
  server_fd_ = fcntl(listen_fd_, F_DUPFD_CLOEXEC, 0);
  if (server_fd_ < 0 || !MakeReserve()) {
    // errno is read before close() can change it; close() then undoes the partly made listen.
    error = errno;
    close();
    throw TException(std::string("Could not listen: ") + std::strerror(error));
  }
}

void PeerCheckingServerSocket::close() {
  // The resume timer is armed only while paused_listen_ is set, so it is removed only then.
  if (paused_listen_ != nullptr && resume_timer_ != nullptr) event_del(resume_timer_);
  paused_listen_ = nullptr;
  // A connection held aside is closed here, never served.
  CloseIfOpen(&held_fd_);
  lookup_failing_ = false;
  CloseIfOpen(&listen_fd_);
  // A descriptor handed over is the server's to close, and closing it here as well would close it
  // twice.
  if (!server_fd_handed_over_) CloseIfOpen(&server_fd_);
  server_fd_ = -1;
  server_fd_handed_over_ = false;
}

std::shared_ptr<TSocket> PeerCheckingServerSocket::acceptImpl() {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  int client;
  // A held connection is taken before anything new is accepted, together with the address saved
  // when it was first accepted.
  if (held_fd_ >= 0) {
    client = held_fd_;
    held_fd_ = -1;
    address = held_address_;
    length = held_length_;
  } else {
    client = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return AcceptFailed(errno);
    accept_failing_ = false;
  }

  // The owner's uid, or kPeerOwnerNotNow when the look-up must wait. Any other value that differs
  // from trusted_uid_ is refused.
  const long uid = peer_owner_(client);
  if (uid == utils::kPeerOwnerNotNow) return HoldAside(client, address, length);
  lookup_failing_ = false;
  // Refuse turns client into a copy of the closed socket, and the same descriptor number is still
  // wrapped and returned below, so the server reads end-of-file.
  if (uid != trusted_uid_) Refuse(client, uid);
  std::shared_ptr<TSocket> socket = SocketFor(client);
  socket->setCachedAddress(reinterpret_cast<sockaddr*>(&address), length);
  return socket;
}

std::shared_ptr<TSocket> PeerCheckingServerSocket::AcceptFailed(int error) {
  const bool out_of_resources = utils::OutOfResources(error);
  event* const listening = event_base_get_running_event(loop_);
  // acceptImpl runs inside the listening event's callback, so the running event is that listening
  // event. Without it, or without a reserve, nothing can be paused or handed over, and the failure
  // ends serving.
  if ((!out_of_resources && !Passing(error)) || !reserve_ || listening == nullptr) {
    throw TTransportException(TTransportException::UNKNOWN, "accept()", error);
  }
  // Warns once for each run of failures; the next successful accept clears the flag.
  if (!accept_failing_) {
    ZLOG(Logger::WARNING, kModule, "accept failed, serving goes on:" << std::strerror(error));
    accept_failing_ = true;
  }
  // A resource failure hands over the reserve and rests. A passing cause such as ECONNABORTED
  // hands it over and makes a new reserve at once.
  return HandOverReserve(listening, out_of_resources);
}

std::shared_ptr<TSocket> PeerCheckingServerSocket::HoldAside(int client,
                                                             const sockaddr_storage& address,
                                                             socklen_t length) {
  event* const listening = event_base_get_running_event(loop_);
  // With nothing to hand over in its place, the connection cannot be held and is closed instead.
  if (!reserve_ || listening == nullptr) {
    ::close(client);
    throw TTransportException(TTransportException::UNKNOWN, "peer owner look-up");
  }
  if (!lookup_failing_) {
    ZLOG(Logger::WARNING, kModule,
         "peer owner cannot be looked up now, connection held: peer port:" << PeerPort(client));
    lookup_failing_ = true;
  }
  held_fd_ = client;
  held_address_ = address;
  held_length_ = length;
  // Always rests, since the look-up is asked again only when OnResume wakes the listening event.
  return HandOverReserve(listening, true);
}

// The server must be handed a connection: the reserve, already closed. The
// listening event rests when `rest`, or when no new reserve can be made.
std::shared_ptr<TSocket> PeerCheckingServerSocket::HandOverReserve(event* listening, bool rest) {
  // Moving leaves reserve_ empty, so MakeReserve makes a fresh copy. If no descriptor is free it
  // cannot, and accepting rests so that the next failure still finds a reserve.
  std::shared_ptr<TSocket> closed = std::move(reserve_);
  if (rest || !MakeReserve()) {
    paused_listen_ = listening;
    PauseAccepting();
  }
  return closed;
}

void PeerCheckingServerSocket::PauseAccepting() {
  // With the event off the loop, new connections wait in the kernel's queue until OnResume adds it
  // back.
  event_del(paused_listen_);
  const timeval pause = ToTimeval(accept_pause_);
  evtimer_add(resume_timer_, &pause);
}

void PeerCheckingServerSocket::OnResume(int, short, void* self) {
  auto* socket = static_cast<PeerCheckingServerSocket*>(self);
  // close() clears paused_listen_, so there is nothing to resume after it.
  if (socket->paused_listen_ == nullptr) return;
  if (!socket->MakeReserve()) {
    // Still nothing free: without a reserve the next failure would end serving.
    const timeval pause = ToTimeval(socket->accept_pause_);
    evtimer_add(socket->resume_timer_, &pause);
    return;
  }
  event_add(socket->paused_listen_, nullptr);
  // The held connection has left the listen queue: only a wake-up of the
  // listening event brings the server's accept back to it.
  if (socket->held_fd_ >= 0) event_active(socket->paused_listen_, EV_READ, 0);
  socket->paused_listen_ = nullptr;
}

// Returns at once while a reserve is still there. A failed dup or allocation leaves reserve_
// empty, and the new descriptor is closed.
bool PeerCheckingServerSocket::MakeReserve() noexcept {
  if (reserve_) return true;
  const int fd = fcntl(closed_peer_fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  try {
    reserve_ = std::make_shared<TSocket>(fd);
  } catch (...) {
    ::close(fd);
    return false;
  }
  return true;
}

void PeerCheckingServerSocket::Refuse(int client, long uid) {
  // A count held back from an ended interval is logged before this refusal's own line.
  const RefusalLogLimiter::Verdict verdict = refusal_log_.Refused();
  if (verdict.not_logged > 0) {
    ZLOG(Logger::WARNING, kModule, "refused connections not logged:" << verdict.not_logged);
  }
  if (verdict.write_line) {
    ZLOG(Logger::WARNING, kModule,
         "refused connection: peer port:" << PeerPort(client) << ",uid:" << uid);
  } else if (!evtimer_pending(refusal_log_timer_, nullptr)) {
    // The count must come out also when refusals simply stop.
    const timeval due = ToTimeval(refusal_log_.UntilIntervalEnds());
    evtimer_add(refusal_log_timer_, &due);
  }
  // dup3 onto the accepted descriptor closes the connection and cannot
  // fail for want of a free descriptor. Nothing can be thrown from here:
  // the server's accept runs under libevent and would stop serving.
  if (dup3(closed_peer_fd_, client, O_CLOEXEC) < 0) shutdown(client, SHUT_RDWR);
}

// TakeNotLogged gives 0 while the interval still runs, so if a count is still held back the timer
// is re-armed for the time that is left.
void PeerCheckingServerSocket::OnRefusalLogDue(int, short, void* self) {
  auto* socket = static_cast<PeerCheckingServerSocket*>(self);
  const long not_logged = socket->refusal_log_.TakeNotLogged();
  if (not_logged > 0) {
    ZLOG(Logger::WARNING, kModule, "refused connections not logged:" << not_logged);
  } else if (socket->refusal_log_.HoldsBack()) {
    const timeval due = ToTimeval(socket->refusal_log_.UntilIntervalEnds());
    evtimer_add(socket->refusal_log_timer_, &due);
  }
}

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
