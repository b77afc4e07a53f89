#ifndef ZANKO_ORSA_UTILS_PEEROWNER_H
#define ZANKO_ORSA_UTILS_PEEROWNER_H

#include <array>
#include <cstdint>
#include <istream>

namespace zanko {
namespace orsa {
namespace utils {

// The uid that owns the other end of a connected loopback TCP socket: the
// socket whose local end is our peer and whose remote end is us, asked of
// the kernel's socket diagnostics (netlink) and, when they give no usable
// answer, read from its socket tables (/proc/net/tcp, then /proc/net/tcp6).
// An accepted socket carries the uid of its listener, so for a client this
// names the owner of the listening service, and for a server the owner of
// the client.
// -1 when the other end is not listed, or only as a time-wait remnant whose
// uid the kernel does not keep; callers treat -1 as "not trusted".
long PeerSocketOwnerUid(int connected_fd);

// One end of a TCP connection as the tables list it. An IPv4 address is held
// in its IPv4-mapped IPv6 form, so that entries of both tables compare alike.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
};

// The owner uid of the entry of one table (the text of /proc/net/tcp or
// /proc/net/tcp6) whose local end is `local` and remote end is `remote`;
// -1 when there is none, only time-wait remnants, or entries that disagree.
long FindTcpEntryOwnerUid(std::istream& table, const TcpEndpoint& local,
                          const TcpEndpoint& remote);

}  // namespace utils
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_UTILS_PEEROWNER_H
