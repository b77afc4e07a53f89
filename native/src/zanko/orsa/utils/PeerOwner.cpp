#include "zanko/orsa/utils/PeerOwner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "zanko/orsa/utils/OutOfResources.h"

namespace zanko {
namespace orsa {
namespace utils {

namespace {

// Socket states as the kernel numbers them.
const unsigned kStateEstablished = 0x01;
const unsigned kStateSynSent = 0x02;
const unsigned kStateSynRecv = 0x03;
const unsigned kStateFinWait1 = 0x04;
const unsigned kStateFinWait2 = 0x05;
const unsigned kStateCloseWait = 0x08;
const unsigned kStateLastAck = 0x09;
const unsigned kStateListen = 0x0A;
const unsigned kStateClosing = 0x0B;

// One socket as the kernel lists it. `inode` is that of the socket a process
// holds; 0 when nobody holds one, and then `uid` is no owner's: the kernel
// puts 0 there, or on some kernels the uid a closed socket had.
struct TcpEntry {
  TcpEndpoint local;
  TcpEndpoint remote;
  unsigned state = 0;
  long uid = -1;
  std::uint64_t inode = 0;
};

bool SameEndpoint(const TcpEndpoint& a, const TcpEndpoint& b) {
  return a.port == b.port && a.address == b.address;
}

// The owner of our peer's end of a connection, judged from its entry `peer`
// and, where the connection still belongs to its listener, from the
// listener's entry that `find_listener(TcpEntry*)` fills in (false: none).
// -1: the owner is unknown. Both look-ups, netlink and tables, judge by this.
template <typename FindListener>
long OwnerOfPeerEntry(const TcpEntry& peer, FindListener find_listener) {
  if (peer.inode != 0) {
    switch (peer.state) {
      case kStateEstablished:
      case kStateSynSent:
      case kStateSynRecv:
      case kStateFinWait1:
      case kStateFinWait2:
      case kStateCloseWait:
      case kStateLastAck:
      case kStateClosing:
        return peer.uid;
      default:
        return -1;
    }
  }
  // Without an inode the entry names nobody, whatever uid it shows (0 would
  // pass for root): a client that wrote its request and closed at once
  // leaves just such an entry (FIN_WAIT1/2, LAST_ACK, CLOSING, TIME_WAIT)
  // before we have even accepted. The one entry without an inode
  // that still has an owner is a connection waiting for its listener's
  // accept: SYN_RECV, or ESTABLISHED / CLOSE_WAIT with no socket made yet.
  // It is its listener's, so the listener's owner answers for it. A closed
  // socket cannot pass for one: close moves ESTABLISHED to FIN_WAIT1 and
  // CLOSE_WAIT to LAST_ACK, so an orphan is never in either state, nor in
  // SYN_RECV.
  if (peer.state != kStateSynRecv && peer.state != kStateEstablished &&
      peer.state != kStateCloseWait) {
    return -1;
  }
  TcpEntry listener;
  if (!find_listener(&listener) || listener.state != kStateListen || listener.inode == 0 ||
      listener.local.port != peer.local.port) {
    return -1;
  }
  return listener.uid;
}

bool ParseHex(const std::string& text, std::size_t pos, std::size_t digits,
              std::uint32_t* value) {
  if (pos + digits > text.size() || digits == 0 || digits > 8) return false;
  std::uint32_t v = 0;
  for (std::size_t i = pos; i < pos + digits; ++i) {
    const char c = text[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return false;
    }
  }
  *value = v;
  return true;
}

// An endpoint from an address of `family` (AF_INET: 4 bytes, else 16) and a
// port, both in network order; an IPv4 address in its IPv4-mapped form.
TcpEndpoint EndpointOf(int family, const void* address, std::uint16_t network_port) {
  TcpEndpoint ep;
  if (family == AF_INET) {
    ep.address[10] = 0xff;
    ep.address[11] = 0xff;
    std::memcpy(&ep.address[12], address, 4);
  } else {
    std::memcpy(ep.address.data(), address, 16);
  }
  ep.port = ntohs(network_port);
  return ep;
}

// "0100007F:1EE7" (tcp) or 32 hex digits ":" port (tcp6). The kernel prints
// each 32-bit word of the address as the integer it holds in memory, so
// copying the parsed word back into memory restores the network-order bytes
// on any byte order.
bool ParseEndpoint(const std::string& text, TcpEndpoint* out) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || text.size() != colon + 5) return false;
  std::uint32_t port = 0;
  if (!ParseHex(text, colon + 1, 4, &port)) return false;
  if (colon != 8 && colon != 32) return false;
  std::uint32_t words[4] = {};
  for (std::size_t i = 0; i < colon / 8; ++i) {
    if (!ParseHex(text, i * 8, 8, &words[i])) return false;
  }
  *out = EndpointOf(colon == 8 ? AF_INET : AF_INET6, words,
                    htons(static_cast<std::uint16_t>(port)));
  return true;
}

// A decimal number of at most `max` (a uid, an inode).
bool ParseDecimal(const std::string& text, std::uint64_t max, std::uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

// One line of /proc/net/tcp or /proc/net/tcp6: "sl local remote st
// tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...".
bool ParseTableLine(const std::string& line, TcpEntry* entry) {
  std::istringstream fields(line);
  std::string slot, local_text, remote_text, state_text, queues, timer_text, retransmits,
      uid_text, timeout, inode_text;
  if (!(fields >> slot >> local_text >> remote_text >> state_text >> queues >> timer_text >>
        retransmits >> uid_text >> timeout >> inode_text)) {
    return false;
  }
  if (slot.empty() || slot.back() != ':') return false;  // the heading
  TcpEntry parsed;
  std::uint32_t state = 0, timer = 0;
  std::uint64_t uid = 0;
  if (!ParseEndpoint(local_text, &parsed.local) || !ParseEndpoint(remote_text, &parsed.remote) ||
      state_text.size() != 2 || !ParseHex(state_text, 0, 2, &state) ||
      timer_text.size() < 3 || timer_text[2] != ':' || !ParseHex(timer_text, 0, 2, &timer) ||
      !ParseDecimal(uid_text, 0xFFFFFFFFu, &uid) ||
      !ParseDecimal(inode_text, UINT64_MAX, &parsed.inode)) {
    return false;
  }
  parsed.state = state;
  parsed.uid = static_cast<long>(uid);
  *entry = parsed;
  return true;
}

bool ToEndpoint(const sockaddr_storage& sa, TcpEndpoint* out) {
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    *out = EndpointOf(AF_INET, &in->sin_addr.s_addr, in->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    *out = EndpointOf(AF_INET6, in6->sin6_addr.s6_addr, in6->sin6_port);
  } else {
    return false;
  }
  return true;
}

int NewDiagSocket() {
  return socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

enum class DiagAnswer { kFound, kNoSuchSocket, kUnusable, kNotNow };

// Asks the kernel's socket diagnostics, through the netlink socket `fd`
// (NETLINK_SOCK_DIAG), for the TCP socket whose local end is `local` and
// remote end is `remote`: a look-up in the kernel's connection table, where
// /proc/net/tcp prints every socket of the system, time-wait remnants
// included, at a cost that grows with their number. A remote end of address
// and port zero finds the listener that new connections to `local` reach; so
// may a pair that has no socket. `sequence` marks the question, so that an
// answer left over from an earlier one is not taken for its answer.
DiagAnswer QuerySocketDiag(int fd, std::uint32_t sequence, const TcpEndpoint& local,
                           const TcpEndpoint& remote, TcpEntry* found) {
  static const std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const std::uint8_t kZero[16] = {};
  const bool remote_zero = std::memcmp(remote.address.data(), kZero, 16) == 0;
  const bool ipv4 = std::memcmp(local.address.data(), kMappedPrefix, 12) == 0 &&
                    (remote_zero || std::memcmp(remote.address.data(), kMappedPrefix, 12) == 0);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = ipv4 ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = htons(local.port);
  id.idiag_dport = htons(remote.port);
  if (ipv4) {
    std::memcpy(id.idiag_src, &local.address[12], 4);
    if (!remote_zero) std::memcpy(id.idiag_dst, &remote.address[12], 4);
  } else {
    std::memcpy(id.idiag_src, local.address.data(), 16);
    std::memcpy(id.idiag_dst, remote.address.data(), 16);
  }
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const ssize_t sent = sendto(fd, &message, sizeof(message), 0,
                              reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
  if (sent != static_cast<ssize_t>(sizeof(message))) {
    return sent < 0 && OutOfResources(errno) ? DiagAnswer::kNotNow : DiagAnswer::kUnusable;
  }
  alignas(nlmsghdr) char reply[1024];
  const auto* answer = reinterpret_cast<const nlmsghdr*>(reply);
  ssize_t got;
  for (;;) {
    // The kernel answers within sendto, so the answer is there to read at
    // once; the server's I/O thread never waits for one that does not come.
    got = recv(fd, reply, sizeof(reply), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return OutOfResources(errno) ? DiagAnswer::kNotNow : DiagAnswer::kUnusable;
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr)) ||
        !NLMSG_OK(answer, static_cast<unsigned>(got))) {
      return DiagAnswer::kUnusable;
    }
    if (answer->nlmsg_seq == sequence) break;
  }
  if (answer->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(answer));
    if (answer->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return DiagAnswer::kUnusable;
    if (error->error == -ENOENT) return DiagAnswer::kNoSuchSocket;
    return OutOfResources(-error->error) ? DiagAnswer::kNotNow : DiagAnswer::kUnusable;
  }
  if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      answer->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return DiagAnswer::kUnusable;
  }
  const auto* socket_info = static_cast<const inet_diag_msg*>(NLMSG_DATA(answer));
  if (socket_info->idiag_family != AF_INET && socket_info->idiag_family != AF_INET6) {
    return DiagAnswer::kUnusable;
  }
  TcpEntry entry;
  entry.local = EndpointOf(socket_info->idiag_family, socket_info->id.idiag_src,
                             socket_info->id.idiag_sport);
  entry.remote = EndpointOf(socket_info->idiag_family, socket_info->id.idiag_dst,
                              socket_info->id.idiag_dport);
  entry.state = socket_info->idiag_state;
  entry.uid = static_cast<long>(socket_info->idiag_uid);
  entry.inode = socket_info->idiag_inode;
  *found = entry;
  return DiagAnswer::kFound;
}

// The owner of the socket whose local end is `local` and remote end is
// `remote`, by the socket diagnostics: kFound with `*uid` when they list
// that very socket (-1 in `*uid` when it has no owner); kUnusable when they
// answer with another one or with nothing we understand.
DiagAnswer AskSocketDiag(int fd, std::uint32_t* sequence, const TcpEndpoint& local,
                         const TcpEndpoint& remote, long* uid) {
  TcpEntry peer;
  const DiagAnswer answer = QuerySocketDiag(fd, ++*sequence, local, remote, &peer);
  if (answer != DiagAnswer::kFound) return answer;
  if (!SameEndpoint(peer.local, local) || !SameEndpoint(peer.remote, remote)) {
    return DiagAnswer::kUnusable;
  }
  bool listener_not_now = false;
  *uid = OwnerOfPeerEntry(peer, [&](TcpEntry* listener) {
    const DiagAnswer found = QuerySocketDiag(fd, ++*sequence, local, TcpEndpoint(), listener);
    listener_not_now = found == DiagAnswer::kNotNow;
    return found == DiagAnswer::kFound;
  });
  return listener_not_now ? DiagAnswer::kNotNow : DiagAnswer::kFound;
}

// Opens the socket table at `path` into `*fd` unless it is open already; a
// table that is not there (tcp6 on a kernel without IPv6) leaves it at -1.
// false when it cannot be opened now for want of resources.
bool OpenTable(const char* path, int* fd) {
  if (*fd >= 0) return true;
  *fd = open(path, O_RDONLY | O_CLOEXEC);
  return *fd >= 0 || !OutOfResources(errno);
}

// Appends the whole of the kept table `fd` to `text`, read again from its
// start (a table supports seeking back to it); false when it cannot be read
// now for want of resources. What cannot be read otherwise lists nobody.
bool AppendTable(int fd, std::string* text) {
  if (lseek(fd, 0, SEEK_SET) != 0) return !OutOfResources(errno);
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return !OutOfResources(errno);
    if (got == 0) return true;
    text->append(buffer, static_cast<std::size_t>(got));
  }
}

bool IsWildcard(const TcpEndpoint& ep) {
  static const std::uint8_t kMappedAny[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  static const std::uint8_t kAny[16] = {};
  return std::memcmp(ep.address.data(), kAny, 16) == 0 ||
         std::memcmp(ep.address.data(), kMappedAny, 16) == 0;
}

}  // namespace

long FindTcpEntryOwnerUid(std::istream& table, const TcpEndpoint& local,
                          const TcpEndpoint& remote) {
  std::vector<TcpEntry> peers, listeners;
  std::string line;
  while (std::getline(table, line)) {
    TcpEntry entry;
    if (!ParseTableLine(line, &entry)) continue;
    if (SameEndpoint(entry.local, local) && SameEndpoint(entry.remote, remote)) {
      peers.push_back(entry);
    } else if (entry.state == kStateListen && entry.local.port == local.port &&
               (entry.local.address == local.address || IsWildcard(entry.local))) {
      listeners.push_back(entry);
    }
  }
  // The table does not say which of several listeners on the port the
  // connection came through; they must agree.
  const auto find_listener = [&listeners](TcpEntry* listener) {
    if (listeners.empty()) return false;
    for (const TcpEntry& other : listeners) {
      if (other.uid != listeners[0].uid || (other.inode == 0) != (listeners[0].inode == 0)) {
        return false;
      }
    }
    *listener = listeners[0];
    return true;
  };
  long found = -1;
  for (const TcpEntry& peer : peers) {
    // Remnants of an earlier connection of the same pair have no owner and
    // say nothing of the live one.
    const long uid = OwnerOfPeerEntry(peer, find_listener);
    if (uid == -1) continue;
    // One live socket per address pair; two that disagree mean a table we
    // do not understand, and an owner we cannot vouch for.
    if (found != -1 && found != uid) return -1;
    found = uid;
  }
  return found;
}

PeerOwnerLookup::PeerOwnerLookup(bool socket_diagnostics)
    : socket_diagnostics_(socket_diagnostics) {
  if (socket_diagnostics_) diag_fd_ = NewDiagSocket();
}

PeerOwnerLookup::~PeerOwnerLookup() {
  for (int fd : {diag_fd_, table_fds_[0], table_fds_[1]}) {
    if (fd >= 0) close(fd);
  }
}

long PeerOwnerLookup::OwnerUid(int connected_fd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t ours_len = sizeof(ours), theirs_len = sizeof(theirs);
  if (getsockname(connected_fd, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
      getpeername(connected_fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) {
    return kPeerOwnerUnknown;
  }
  TcpEndpoint local, peer;
  if (!ToEndpoint(ours, &local) || !ToEndpoint(theirs, &peer)) return kPeerOwnerUnknown;
  // A socket connected to itself would answer with our own uid.
  if (SameEndpoint(local, peer)) return kPeerOwnerUnknown;

  if (socket_diagnostics_ && diag_fd_ < 0) {
    // Could not be made before: a kernel without them, or no descriptor.
    diag_fd_ = NewDiagSocket();
    if (diag_fd_ < 0 && OutOfResources(errno)) return kPeerOwnerNotNow;
  }
  if (diag_fd_ >= 0) {
    long uid = kPeerOwnerUnknown;
    switch (AskSocketDiag(diag_fd_, &sequence_, peer, local, &uid)) {
      case DiagAnswer::kFound:
        diag_works_ = true;
        return uid;
      case DiagAnswer::kNoSuchSocket:
        if (diag_works_) return kPeerOwnerUnknown;
        break;
      case DiagAnswer::kNotNow:
        return kPeerOwnerNotNow;
      case DiagAnswer::kUnusable:
        break;
    }
  }
  // Without a usable answer, the tables say it. Both at once: a connection
  // not yet accepted may be listed in one and its listener in the other.
  const char* const kTables[2] = {"/proc/net/tcp", "/proc/net/tcp6"};
  try {
    std::string text;
    for (int i = 0; i < 2; ++i) {
      if (!OpenTable(kTables[i], &table_fds_[i]) ||
          (table_fds_[i] >= 0 && !AppendTable(table_fds_[i], &text))) {
        return kPeerOwnerNotNow;
      }
      text += '\n';
    }
    std::istringstream tables(text);
    return FindTcpEntryOwnerUid(tables, peer, local);
  } catch (const std::bad_alloc&) {
    return kPeerOwnerNotNow;
  }
}

PeerOwnerFunction PeerOwnerLookupFunction() {
  auto lookup = std::make_shared<PeerOwnerLookup>();
  return [lookup](int connected_fd) { return lookup->OwnerUid(connected_fd); };
}

}  // namespace utils
}  // namespace orsa
}  // namespace zanko
