#include "zanko/orsa/utils/PeerOwner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace zanko {
namespace orsa {
namespace utils {

namespace {

// Socket states as the kernel prints them.
const unsigned kStateSynRecv = 0x03;
const unsigned kStateTimeWait = 0x06;
const unsigned kStateListen = 0x0A;
// Timer code of a time-wait remnant; such a line always shows uid 0.
const unsigned kTimerTimeWait = 3;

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

// "0100007F:1EE7" (tcp) or 32 hex digits ":" port (tcp6). The kernel prints
// each 32-bit word of the address as the integer it holds in memory, so
// copying the parsed word back into memory restores the network-order bytes
// on any byte order.
bool ParseEndpoint(const std::string& text, TcpEndpoint* out) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || text.size() != colon + 5) return false;
  std::uint32_t port = 0;
  if (!ParseHex(text, colon + 1, 4, &port)) return false;
  TcpEndpoint ep;
  ep.port = static_cast<std::uint16_t>(port);
  if (colon == 8) {
    std::uint32_t word = 0;
    if (!ParseHex(text, 0, 8, &word)) return false;
    ep.address[10] = 0xff;
    ep.address[11] = 0xff;
    std::memcpy(&ep.address[12], &word, 4);
  } else if (colon == 32) {
    for (std::size_t i = 0; i < 4; ++i) {
      std::uint32_t word = 0;
      if (!ParseHex(text, i * 8, 8, &word)) return false;
      std::memcpy(&ep.address[i * 4], &word, 4);
    }
  } else {
    return false;
  }
  *out = ep;
  return true;
}

bool SameEndpoint(const TcpEndpoint& a, const TcpEndpoint& b) {
  return a.port == b.port && a.address == b.address;
}

bool ParseUid(const std::string& text, long* uid) {
  if (text.empty() || text.size() > 10) return false;
  long v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 0xFFFFFFFFL) return false;
  *uid = v;
  return true;
}

bool ToEndpoint(const sockaddr_storage& sa, TcpEndpoint* out) {
  TcpEndpoint ep;
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    ep.address[10] = 0xff;
    ep.address[11] = 0xff;
    std::memcpy(&ep.address[12], &in->sin_addr.s_addr, 4);
    ep.port = ntohs(in->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    std::memcpy(ep.address.data(), in6->sin6_addr.s6_addr, 16);
    ep.port = ntohs(in6->sin6_port);
  } else {
    return false;
  }
  *out = ep;
  return true;
}

// One socket as the kernel's socket diagnostics describe it.
struct DiagSocket {
  unsigned state = 0;
  long uid = -1;
  std::uint16_t port = 0;  // its local port
};

enum class DiagAnswer { kFound, kNoSuchSocket, kUnusable };

// Asks the kernel's socket diagnostics (netlink, NETLINK_SOCK_DIAG) for the
// TCP socket whose local end is `local` and remote end is `remote`: a look-up
// in the kernel's connection table, where /proc/net/tcp prints every socket
// of the system, time-wait remnants included, at a cost that grows with
// their number. A remote end of address and port zero finds the listener
// that new connections to `local` reach.
DiagAnswer QuerySocketDiag(const TcpEndpoint& local, const TcpEndpoint& remote,
                           DiagSocket* found) {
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

  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return DiagAnswer::kUnusable;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char reply[1024];
  ssize_t got = -1;
  // The kernel answers within sendto, so the answer is there to read at
  // once; the server's I/O thread never waits for one that does not come.
  if (sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof(kernel)) == static_cast<ssize_t>(sizeof(message))) {
    got = recv(fd, reply, sizeof(reply), MSG_DONTWAIT);
  }
  close(fd);

  const auto* answer = reinterpret_cast<const nlmsghdr*>(reply);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr)) ||
      !NLMSG_OK(answer, static_cast<unsigned>(got))) {
    return DiagAnswer::kUnusable;
  }
  if (answer->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(answer));
    if (answer->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT) {
      return DiagAnswer::kNoSuchSocket;
    }
    return DiagAnswer::kUnusable;
  }
  if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      answer->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return DiagAnswer::kUnusable;
  }
  const auto* socket_info = static_cast<const inet_diag_msg*>(NLMSG_DATA(answer));
  found->state = socket_info->idiag_state;
  found->uid = static_cast<long>(socket_info->idiag_uid);
  found->port = ntohs(socket_info->id.idiag_sport);
  return DiagAnswer::kFound;
}

// The owner of the socket whose local end is `local` and remote end is
// `remote`, by the socket diagnostics: kFound with `*uid` for a full socket,
// whose owner the answer carries, and for a connection that its listener
// has not taken on yet, which the answer lists as SYN_RECV with uid 0 and
// which belongs to its listener (its owner once taken on, as the tables
// list it); kUnusable for time-wait remnants and anything unexpected.
DiagAnswer AskSocketDiag(const TcpEndpoint& local, const TcpEndpoint& remote, long* uid) {
  const unsigned kFullSocketStates = 1u << 1 /* ESTABLISHED */ | 1u << 2 /* SYN_SENT */ |
                                     1u << 4 /* FIN_WAIT1 */ | 1u << 5 /* FIN_WAIT2 */ |
                                     1u << 7 /* CLOSE */ | 1u << 8 /* CLOSE_WAIT */ |
                                     1u << 9 /* LAST_ACK */ | 1u << 11 /* CLOSING */;
  DiagSocket socket_info;
  const DiagAnswer answer = QuerySocketDiag(local, remote, &socket_info);
  if (answer != DiagAnswer::kFound) return answer;
  if (socket_info.port != local.port) return DiagAnswer::kUnusable;
  if (socket_info.state < 32 && (kFullSocketStates & (1u << socket_info.state)) != 0) {
    *uid = socket_info.uid;
    return DiagAnswer::kFound;
  }
  if (socket_info.state != kStateSynRecv) return DiagAnswer::kUnusable;
  TcpEndpoint any;
  DiagSocket listener;
  if (QuerySocketDiag(local, any, &listener) != DiagAnswer::kFound ||
      listener.state != kStateListen || listener.port != local.port) {
    return DiagAnswer::kUnusable;
  }
  *uid = listener.uid;
  return DiagAnswer::kFound;
}

// Set once the diagnostics have named an owner: from then on their "no such
// socket" is trusted, where before it may also mean that the kernel lacks
// its TCP diagnostics.
std::atomic<bool> socket_diag_works{false};

}  // namespace

long FindTcpEntryOwnerUid(std::istream& table, const TcpEndpoint& local,
                          const TcpEndpoint& remote) {
  long found = -1;
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state_text, queues, timer_text,
        retransmits, uid_text;
    if (!(fields >> slot >> local_text >> remote_text >> state_text >> queues >>
          timer_text >> retransmits >> uid_text)) {
      continue;
    }
    if (slot.empty() || slot.back() != ':') continue;  // the heading
    TcpEndpoint entry_local, entry_remote;
    if (!ParseEndpoint(local_text, &entry_local) ||
        !ParseEndpoint(remote_text, &entry_remote)) {
      continue;
    }
    if (!SameEndpoint(entry_local, local) || !SameEndpoint(entry_remote, remote)) {
      continue;
    }
    std::uint32_t state = 0, timer = 0;
    long uid = -1;
    if (state_text.size() != 2 || !ParseHex(state_text, 0, 2, &state) ||
        timer_text.size() < 3 || timer_text[2] != ':' ||
        !ParseHex(timer_text, 0, 2, &timer) || !ParseUid(uid_text, &uid)) {
      continue;
    }
    if (state == kStateTimeWait || state == kStateListen || timer == kTimerTimeWait) {
      continue;
    }
    // One live socket per address pair; two that disagree mean a table we
    // do not understand, and an owner we cannot vouch for.
    if (found != -1 && found != uid) return -1;
    found = uid;
  }
  return found;
}

long PeerSocketOwnerUid(int connected_fd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t ours_len = sizeof(ours), theirs_len = sizeof(theirs);
  if (getsockname(connected_fd, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
      getpeername(connected_fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) {
    return -1;
  }
  TcpEndpoint local, peer;
  if (!ToEndpoint(ours, &local) || !ToEndpoint(theirs, &peer)) return -1;
  // A socket connected to itself would answer with our own uid.
  if (SameEndpoint(local, peer)) return -1;
  long uid = -1;
  switch (AskSocketDiag(peer, local, &uid)) {
    case DiagAnswer::kFound:
      socket_diag_works.store(true, std::memory_order_relaxed);
      return uid;
    case DiagAnswer::kNoSuchSocket:
      if (socket_diag_works.load(std::memory_order_relaxed)) return -1;
      break;
    case DiagAnswer::kUnusable:
      break;
  }
  // Without a usable answer, the tables say it.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    if (!table) continue;
    uid = FindTcpEntryOwnerUid(table, peer, local);
    if (uid != -1) return uid;
  }
  return -1;
}

}  // namespace utils
}  // namespace orsa
}  // namespace zanko
