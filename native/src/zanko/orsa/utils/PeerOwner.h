#ifndef ZANKO_ORSA_UTILS_PEEROWNER_H
#define ZANKO_ORSA_UTILS_PEEROWNER_H

#include <array>
#include <cstdint>
#include <functional>
#include <istream>

namespace zanko {
namespace orsa {
namespace utils {

// What a look-up answers besides an owner's uid.
const long kPeerOwnerUnknown = -1;  // nobody we can name: not to be trusted
// Not known for want of descriptors or memory just now: ask again later,
// and neither trust nor refuse the peer meanwhile.
const long kPeerOwnerNotNow = -2;

// The uid that owns the other end of a connected loopback TCP socket: the
// socket whose local end is our peer and whose remote end is us, asked of
// the kernel's socket diagnostics (netlink) and, when they give no usable
// answer, read from its socket tables (/proc/net/tcp and /proc/net/tcp6).
// A connection that its listener has not taken on yet belongs to the
// listener, so for a client this names the owner of the listening service,
// and for a server the owner of the client. kPeerOwnerUnknown when the other
// end is not listed, or is listed without a socket that anyone holds (a
// client that has closed its end).
//
// A look-up must work when its caller has just taken the last free
// descriptor: what it reads through (the netlink socket, and the tables
// where the diagnostics are missing) is opened once and kept, close-on-exec.
// What cannot be opened or read for want of resources is tried again at the
// next look-up, which answers kPeerOwnerNotNow meanwhile. Not thread-safe:
// one thread, or its owner's lock, uses it.
class PeerOwnerLookup {
 public:
  // Opens the netlink socket. `socket_diagnostics` false: the tables alone,
  // as on a kernel without TCP socket diagnostics.
  explicit PeerOwnerLookup(bool socket_diagnostics = true);
  ~PeerOwnerLookup();
  PeerOwnerLookup(const PeerOwnerLookup&) = delete;
  PeerOwnerLookup& operator=(const PeerOwnerLookup&) = delete;

  long OwnerUid(int connected_fd);

 private:
  const bool socket_diagnostics_;
  int diag_fd_ = -1;
  std::uint32_t sequence_ = 0;
  // Set once the diagnostics have named an owner: from then on their "no
  // such socket" is trusted, where before it may also mean that the kernel
  // lacks its TCP diagnostics.
  bool diag_works_ = false;
  int table_fds_[2] = {-1, -1};  // /proc/net/tcp, /proc/net/tcp6
};

// The owner of a connected socket's other end, with the answers of
// PeerOwnerLookup::OwnerUid: a look-up's, or a stand-in's in tests.
using PeerOwnerFunction = std::function<long(int connected_fd)>;

// Asks a PeerOwnerLookup of its own, kept as long as the function is.
PeerOwnerFunction PeerOwnerLookupFunction();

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
