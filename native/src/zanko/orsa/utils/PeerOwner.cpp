#include "zanko/orsa/utils/PeerOwner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace zanko {
namespace orsa {
namespace utils {

namespace {

// Socket states as the kernel prints them.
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
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    if (!table) continue;
    const long uid = FindTcpEntryOwnerUid(table, peer, local);
    if (uid != -1) return uid;
  }
  return -1;
}

}  // namespace utils
}  // namespace orsa
}  // namespace zanko
