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
// answer, read from its socket tables (/proc/net/tcp and /proc/net/tcp6).
// A connection that its listener has not taken on yet belongs to the
// listener, so for a client this names the owner of the listening service,
// and for a server the owner of the client.
// -1 when the owner is unknown: the other end is not listed, or is listed
// without a socket that anyone holds (a client that has closed its end);
// callers treat -1 as "not trusted".
long PeerSocketOwnerUid(int connected_fd);

// One end of a TCP connection as the tables list it. An IPv4 address is held
// in its IPv4-mapped IPv6 form, so that entries of both tables compare alike.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
};

// The same judgement read from socket tables (the text of /proc/net/tcp,
// /proc/net/tcp6, or both one after the other): the owner of the entry whose
// local end is `local` and remote end is `remote`; -1 when there is none,
// none with an owner, or entries that disagree.
long FindTcpEntryOwnerUid(std::istream& table, const TcpEndpoint& local,
                          const TcpEndpoint& remote);

}  // namespace utils
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_UTILS_PEEROWNER_H
