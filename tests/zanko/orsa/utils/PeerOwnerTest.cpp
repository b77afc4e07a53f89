#include "zanko/orsa/utils/PeerOwner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/NoDescriptorFree.h"
#include "support/TestSupport.h"

namespace zanko {
namespace orsa {
namespace utils {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A listener on 127.0.0.1 (or ::1) with a port of the kernel's choosing.
Fd Listen(int family, std::uint16_t* port) {
  Fd fd(socket(family, SOCK_STREAM, 0));
  if (fd.get() < 0) return fd;
  sockaddr_storage sa{};
  socklen_t len;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof(*in6);
  }
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      listen(fd.get(), 8) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Fd();
  }
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&sa)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  return fd;
}

Fd Connect(int family, std::uint16_t port) {
  Fd fd(socket(family, SOCK_STREAM, 0));
  sockaddr_storage sa{};
  socklen_t len;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(port);
    len = sizeof(*in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(port);
    len = sizeof(*in6);
  }
  if (fd.get() >= 0 && connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    return Fd();
  }
  return fd;
}

// One look-up of each kind kept for the whole run, as the guardian keeps
// its own: every question after the first goes through what the look-up
// holds open, the tables read again from their start.
long PeerSocketOwnerUid(int fd) {
  static PeerOwnerLookup lookup;
  return lookup.OwnerUid(fd);
}

// What the fallback makes of the kernel's tables as they are now.
long OwnerByTables(int fd) {
  static PeerOwnerLookup tables_only(false);
  return tables_only.OwnerUid(fd);
}

TEST(PeerOwnerLookup, NamesTheOwnerOfTheOtherEndOnBothSides) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "::1");
    std::uint16_t port = 0;
    Fd listener = Listen(family, &port);
    if (listener.get() < 0 && family == AF_INET6) continue;  // no IPv6 loopback here
    ASSERT_GE(listener.get(), 0);
    Fd client = Connect(family, port);
    ASSERT_GE(client.get(), 0);
    // Still in the accept queue: the connection is judged by its listener's owner.
    EXPECT_EQ(static_cast<long>(getuid()), PeerSocketOwnerUid(client.get()));
    EXPECT_EQ(static_cast<long>(getuid()), OwnerByTables(client.get())) << "by the tables";
    Fd accepted(accept(listener.get(), nullptr, nullptr));
    ASSERT_GE(accepted.get(), 0);
    EXPECT_EQ(static_cast<long>(getuid()), PeerSocketOwnerUid(client.get()));
    EXPECT_EQ(static_cast<long>(getuid()), PeerSocketOwnerUid(accepted.get()));
    EXPECT_EQ(static_cast<long>(getuid()), OwnerByTables(accepted.get())) << "by the tables";
  }
}

TEST(PeerOwnerLookup, IsMinusOneWithoutAConnectedPeer) {
  std::uint16_t port = 0;
  Fd listener = Listen(AF_INET, &port);
  ASSERT_GE(listener.get(), 0);
  Fd unconnected(socket(AF_INET, SOCK_STREAM, 0));
  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  EXPECT_EQ(-1, PeerSocketOwnerUid(listener.get()));
  EXPECT_EQ(-1, PeerSocketOwnerUid(unconnected.get()));
  EXPECT_EQ(-1, PeerSocketOwnerUid(read_end.get()));
  EXPECT_EQ(-1, PeerSocketOwnerUid(-1));
  EXPECT_EQ(-1, OwnerByTables(listener.get()));
}

// A child process drops to `nobody` and plays the other end; the pipe carries
// the port it listens on (or a byte once it has connected) to the parent.
const uid_t kNobody = 65534;

// A child process running as nobody. `open` sets up its sockets there, keeps
// them in `held` and returns the port to report (0: set-up failed); the child
// holds them open until Finish. Needs root.
class NobodyChild {
 public:
  explicit NobodyChild(const std::function<std::uint16_t(std::vector<Fd>& held)>& open) {
    int to_child[2];
    if (pipe(to_parent_) != 0 || pipe(to_child) != 0) return;
    to_child_ = to_child[1];
    pid_ = fork();
    if (pid_ == 0) {
      close(to_parent_[0]);
      close(to_child[1]);
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
      std::vector<Fd> held;
      const std::uint16_t port = open(held);
      if (port == 0) _exit(3);
      if (write(to_parent_[1], &port, sizeof(port)) != sizeof(port)) _exit(4);
      char done;
      if (read(to_child[0], &done, 1) < 0) _exit(5);  // hold everything until told
      _exit(0);
    }
    close(to_parent_[1]);
    close(to_child[0]);
    const ssize_t size = sizeof(port_);
    if (pid_ <= 0 || read(to_parent_[0], &port_, sizeof(port_)) != size) port_ = 0;
  }
  ~NobodyChild() { Finish(); }
  NobodyChild(const NobodyChild&) = delete;
  NobodyChild& operator=(const NobodyChild&) = delete;

  // The port the child reported; 0 when it reported none.
  std::uint16_t port() const { return port_; }

  // Lets the child end and waits for it; success when it ended with status 0.
  ::testing::AssertionResult Finish() {
    if (to_child_ >= 0) close(to_child_);
    if (to_parent_[0] >= 0) close(to_parent_[0]);
    to_child_ = to_parent_[0] = -1;
    if (pid_ <= 0) return ::testing::AssertionFailure() << "no child";
    int status = 0;
    const pid_t waited = waitpid(pid_, &status, 0);
    const pid_t pid = pid_;
    pid_ = -1;
    if (waited != pid) return ::testing::AssertionFailure() << "waitpid failed";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "child status " << status;
  }

 private:
  int to_parent_[2] = {-1, -1};
  int to_child_ = -1;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

TEST(PeerOwnerLookup, SeesAnotherUsersListenerAndClient) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  std::uint16_t port = 0;
  Fd our_listener = Listen(AF_INET, &port);
  ASSERT_GE(our_listener.get(), 0);
  NobodyChild child([port](std::vector<Fd>& held) -> std::uint16_t {
    std::uint16_t child_port = 0;
    held.push_back(Listen(AF_INET, &child_port));
    held.push_back(Connect(AF_INET, port));
    return held[0].get() < 0 || held[1].get() < 0 ? 0 : child_port;
  });
  if (child.port() != 0) {
    Fd to_nobody = Connect(AF_INET, child.port());
    Fd from_nobody(accept(our_listener.get(), nullptr, nullptr));
    EXPECT_EQ(static_cast<long>(kNobody), PeerSocketOwnerUid(to_nobody.get()));
    EXPECT_EQ(static_cast<long>(kNobody), PeerSocketOwnerUid(from_nobody.get()));
  }
  EXPECT_TRUE(child.Finish());
  ASSERT_NE(0, child.port());
}

// A connection that its listener has not taken on yet (held back here by
// TCP_DEFER_ACCEPT until data arrives) has no socket of its own and is
// listed with uid 0, which would vouch for anyone's listener as root's; it
// is its listener's, and judged by the listener's owner.
TEST(PeerOwnerLookup, AConnectionNotYetTakenOnNamesItsListenersOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  NobodyChild child([](std::vector<Fd>& held) -> std::uint16_t {
    std::uint16_t port = 0;
    held.push_back(Listen(AF_INET, &port));
    const int defer_seconds = 30;
    if (held[0].get() < 0 || setsockopt(held[0].get(), IPPROTO_TCP, TCP_DEFER_ACCEPT,
                                        &defer_seconds, sizeof(defer_seconds)) != 0) {
      return 0;
    }
    return port;
  });
  if (child.port() != 0) {
    Fd client = Connect(AF_INET, child.port());
    EXPECT_GE(client.get(), 0);
    EXPECT_EQ(static_cast<long>(kNobody), PeerSocketOwnerUid(client.get()));
    EXPECT_EQ(static_cast<long>(kNobody), OwnerByTables(client.get()));
  }
  EXPECT_TRUE(child.Finish());
  ASSERT_NE(0, child.port());
}

// What the other end of an accepted connection did with its socket after
// connecting and writing a request.
enum class PeerEnd { kHeld, kWriteShut, kClosed };

// Connects to 127.0.0.1:port, writes a request and leaves its end as `end`,
// keeping a socket it still holds in `held`; its own port, 0 on failure.
std::uint16_t ConnectWriteAnd(std::uint16_t port, PeerEnd end, std::vector<Fd>& held) {
  Fd fd = Connect(AF_INET, port);
  sockaddr_in own{};
  socklen_t len = sizeof(own);
  const char request[] = "request";
  if (fd.get() < 0 || getsockname(fd.get(), reinterpret_cast<sockaddr*>(&own), &len) != 0 ||
      write(fd.get(), request, sizeof(request)) != static_cast<ssize_t>(sizeof(request))) {
    return 0;
  }
  if (end == PeerEnd::kWriteShut && shutdown(fd.get(), SHUT_WR) != 0) return 0;
  if (end != PeerEnd::kClosed) held.push_back(std::move(fd));
  return ntohs(own.sin_port);
}

// Whoever connected, once its end has no socket any more (it wrote and
// closed before we accepted), the kernel lists a remnant with uid 0 and no
// inode: that is nobody's, least of all root's, while the request it sent
// still waits in the accepted socket. A socket still held, even with its
// write side shut, keeps naming its owner.
TEST(PeerOwnerLookup, AnAcceptedPeerHasAnOwnerOnlyWhileItHoldsItsSocket) {
  struct Case {
    const char* name;
    bool as_nobody;
    PeerEnd end;
    long expected;
  };
  const long us = static_cast<long>(getuid());
  const Case cases[] = {
      {"held by us", false, PeerEnd::kHeld, us},
      {"write side shut by us", false, PeerEnd::kWriteShut, us},
      {"closed by us", false, PeerEnd::kClosed, -1},
      {"held by nobody", true, PeerEnd::kHeld, static_cast<long>(kNobody)},
      {"write side shut by nobody", true, PeerEnd::kWriteShut, static_cast<long>(kNobody)},
      {"closed by nobody", true, PeerEnd::kClosed, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases of our own sockets come first and have been checked.
    if (c.as_nobody && geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    std::uint16_t port = 0;
    Fd listener = Listen(AF_INET, &port);
    ASSERT_GE(listener.get(), 0);
    std::vector<Fd> ours;
    std::unique_ptr<NobodyChild> child;
    std::uint16_t peer_port = 0;
    if (c.as_nobody) {
      // The child reports only once its end is as the case wants it, and
      // only then do we accept.
      child = std::make_unique<NobodyChild>([&c, port](std::vector<Fd>& held) {
        return ConnectWriteAnd(port, c.end, held);
      });
      peer_port = child->port();
    } else {
      peer_port = ConnectWriteAnd(port, c.end, ours);
    }
    ASSERT_NE(0, peer_port);
    Fd accepted(accept(listener.get(), nullptr, nullptr));
    ASSERT_GE(accepted.get(), 0);
    char request[8];
    EXPECT_EQ(static_cast<ssize_t>(sizeof(request)),
              recv(accepted.get(), request, sizeof(request), MSG_PEEK))
        << "the request waits to be read";
    EXPECT_EQ(c.expected, PeerSocketOwnerUid(accepted.get()));
    EXPECT_EQ(c.expected, OwnerByTables(accepted.get())) << "by the tables";
    if (child) {
      EXPECT_TRUE(child->Finish());
    }
  }
}

// A connection on 127.0.0.1 taken on by its listener, and a second one left
// waiting in its accept queue (judged by the listener's owner).
struct Connections {
  std::uint16_t port = 0;
  Fd listener = Listen(AF_INET, &port);
  Fd client = Connect(AF_INET, port);
  Fd accepted{accept(listener.get(), nullptr, nullptr)};
  Fd waiting = Connect(AF_INET, port);
  bool ok() const { return client.get() >= 0 && accepted.get() >= 0 && waiting.get() >= 0; }
};

struct LookupKind {
  const char* name;
  bool socket_diagnostics;
};
const LookupKind kLookupKinds[] = {{"socket diagnostics", true}, {"tables only", false}};

TEST(PeerOwnerLookup, AnswersWhenNoDescriptorIsFree) {
  const long us = static_cast<long>(getuid());
  for (const LookupKind& kind : kLookupKinds) {
    SCOPED_TRACE(kind.name);
    Connections c;
    ASSERT_TRUE(c.ok());
    PeerOwnerLookup lookup(kind.socket_diagnostics);
    // A first question, as the guardian's first caller asks it: the tables
    // are opened when they are first needed.
    ASSERT_EQ(us, lookup.OwnerUid(c.accepted.get()));
    orsa_test::NoDescriptorFree full(c.listener.get());
    ASSERT_TRUE(full.full());
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(us, lookup.OwnerUid(c.accepted.get())) << round;
      EXPECT_EQ(us, lookup.OwnerUid(c.client.get())) << round;
      EXPECT_EQ(us, lookup.OwnerUid(c.waiting.get())) << round;
    }
  }
}

// Without resources the owner is not known yet, which is not the same as
// unknown: the caller asks again rather than refuse.
TEST(PeerOwnerLookup, MadeWithoutAFreeDescriptorItAnswersNotNowUntilOneIsFree) {
  const long us = static_cast<long>(getuid());
  for (const LookupKind& kind : kLookupKinds) {
    SCOPED_TRACE(kind.name);
    Connections c;
    ASSERT_TRUE(c.ok());
    // Another look-up first, as the guardian's service has made for earlier
    // callers: UndefinedBehaviorSanitizer's first look at a type needs a
    // descriptor of its own.
    ASSERT_EQ(us, PeerOwnerLookup(kind.socket_diagnostics).OwnerUid(c.accepted.get()));
    orsa_test::NoDescriptorFree full(c.listener.get());
    ASSERT_TRUE(full.full());
    PeerOwnerLookup lookup(kind.socket_diagnostics);
    EXPECT_EQ(kPeerOwnerNotNow, lookup.OwnerUid(c.accepted.get()));
    EXPECT_EQ(kPeerOwnerNotNow, lookup.OwnerUid(c.accepted.get()));
    full.Free(2);  // the netlink socket, or the two tables
    EXPECT_EQ(us, lookup.OwnerUid(c.accepted.get()));
    EXPECT_EQ(us, lookup.OwnerUid(c.waiting.get()));
  }
}

// A package or init script that the guardian starts must not inherit what
// the look-up keeps, and the look-up keeps what it opened once. The service
// makes a new look-up for each attempt to serve: whatever one kept goes
// with it, or the attempts leak the descriptors that are short when serving
// fails.
TEST(PeerOwnerLookup, KeepsItsDescriptorsOpenOnceClosedOnExecAndClosesThemWhenDestroyed) {
  const long us = static_cast<long>(getuid());
  for (const LookupKind& kind : kLookupKinds) {
    SCOPED_TRACE(kind.name);
    Connections c;
    ASSERT_TRUE(c.ok());
    const std::vector<int> before = orsa_test::OpenDescriptors();
    {
      PeerOwnerLookup lookup(kind.socket_diagnostics);
      ASSERT_EQ(us, lookup.OwnerUid(c.accepted.get()));
      const std::vector<int> kept = orsa_test::OpenDescriptors();
      std::vector<int> opened;
      std::set_difference(kept.begin(), kept.end(), before.begin(), before.end(),
                          std::back_inserter(opened));
      EXPECT_FALSE(opened.empty());
      for (int fd : opened) {
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
      }
      for (int i = 0; i < 3; ++i) ASSERT_EQ(us, lookup.OwnerUid(c.waiting.get()));
      EXPECT_EQ(kept, orsa_test::OpenDescriptors());
    }
    EXPECT_EQ(before, orsa_test::OpenDescriptors()) << "left open by the destroyed look-up";
  }
}

// What a look-up made in a child process answered, as RunInChild passes
// it on: an owner that is this test's user, or one of the look-up's other
// answers. kChildSetUpFailed: the child could not set up the case.
const int kAnsweredUs = 10, kAnsweredUnknown = 1, kAnsweredNotNow = 2, kAnsweredOther = 3;
const int kChildSetUpFailed = 200;
int AnswerCode(long answer) {
  if (answer == static_cast<long>(getuid())) return kAnsweredUs;
  if (answer == kPeerOwnerUnknown) return kAnsweredUnknown;
  if (answer == kPeerOwnerNotNow) return kAnsweredNotNow;
  return kAnsweredOther;
}

#if defined(__x86_64__)
// From now on this process's calls of system call `nr` fail with `error`;
// `first_arg` >= 0: only those whose first argument is `first_arg`. As a
// container's policy forbids them, or a kernel lacks what they ask for.
bool FailSystemCall(int nr, int first_arg, int error) {
  const unsigned kFail = SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);
  const unsigned kSkipArg = first_arg >= 0 ? 0 : 2;  // over the argument's test
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 4),
      BPF_JUMP(BPF_JMP | BPF_JA, kSkipArg, 0, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(first_arg), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kFail),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Diagnostics that cannot be had for another reason than resources will
// not come later: the tables answer, at once and every time. Only a
// shortage of resources waits.
TEST(PeerOwnerLookup, WithoutSocketDiagnosticsForAnyReasonButResourcesTheTablesAnswer) {
  const struct {
    const char* name;
    int nr;
    int first_arg;
    int error;
    int expected;
  } cases[] = {
      {"a kernel without netlink", SYS_socket, AF_NETLINK, EAFNOSUPPORT, kAnsweredUs},
      {"a kernel without socket diagnostics", SYS_socket, AF_NETLINK, EPROTONOSUPPORT,
       kAnsweredUs},
      {"a policy that forbids netlink sockets", SYS_socket, AF_NETLINK, EPERM, kAnsweredUs},
      {"a security module that forbids them", SYS_socket, AF_NETLINK, EACCES, kAnsweredUs},
      {"a policy that forbids the question", SYS_sendto, -1, EPERM, kAnsweredUs},
      {"no descriptor for the netlink socket", SYS_socket, AF_NETLINK, EMFILE, kAnsweredNotNow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connections connections;
    ASSERT_TRUE(connections.ok());
    const int answered = orsa_test::RunInChild([&] {
      if (!FailSystemCall(c.nr, c.first_arg, c.error)) return kChildSetUpFailed;
      PeerOwnerLookup lookup;
      // The first question, and one after the look-up has tried again.
      const int first = AnswerCode(lookup.OwnerUid(connections.accepted.get()));
      const int again = AnswerCode(lookup.OwnerUid(connections.waiting.get()));
      return first == again ? first : kAnsweredOther;
    });
    ASSERT_NE(kChildSetUpFailed, answered) << "cannot filter system calls here";
    EXPECT_EQ(c.expected, answered);
  }
}
#endif

// Brings up the loopback interface of this process's network namespace.
bool LoopbackUp() {
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  if (fd.get() < 0 || ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  return ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0;
}

// A netlink socket answers for the network namespace it was made in. One
// made before its process moved into a namespace of its own answers "no
// such socket" to every question about the new namespace's connections, as
// the diagnostics of a kernel without TCP diagnostics do, while the tables
// opened there list them. That answer is only believed once the diagnostics
// have named an owner: until then the tables are asked.
TEST(PeerOwnerLookup, NoSuchSocketIsBelievedOnlyFromDiagnosticsThatHaveNamedAnOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  const struct {
    const char* name;
    bool named_an_owner_before;
    int expected;
  } cases[] = {
      {"diagnostics that never named an owner", false, kAnsweredUs},
      {"diagnostics that named one before", true, kAnsweredUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int answered = orsa_test::RunInChild([&] {
      PeerOwnerLookup lookup;
      if (c.named_an_owner_before) {
        Connections here;
        if (!here.ok() || AnswerCode(lookup.OwnerUid(here.accepted.get())) != kAnsweredUs) {
          return kChildSetUpFailed;
        }
      }
      if (unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) return kChildSetUpFailed;
      Connections there;
      if (!there.ok()) return kChildSetUpFailed;
      const int accepted = AnswerCode(lookup.OwnerUid(there.accepted.get()));
      const int waiting = AnswerCode(lookup.OwnerUid(there.waiting.get()));
      return accepted == waiting ? accepted : kAnsweredOther;
    });
    ASSERT_NE(kChildSetUpFailed, answered) << "cannot make a network namespace here";
    EXPECT_EQ(c.expected, answered);
  }
}

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Tables as the kernel prints them on a little-endian machine, where
// 127.0.0.1 is listed as 0100007F.
TcpEndpoint Loopback4(std::uint16_t port) {
  TcpEndpoint ep;
  ep.address[10] = ep.address[11] = 0xff;
  ep.address[12] = 127;
  ep.address[15] = 1;
  ep.port = port;
  return ep;
}

const char kHeading[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt"
    "   uid  timeout inode\n";

struct TableCase {
  const char* name;
  std::string rows;
  long expected;
};

TEST(FindTcpEntryOwnerUid, ReadsTheEntryOfTheAddressPairOnly) {
  // The connection 127.0.0.1:7911 -> 127.0.0.1:40000 seen from the 7911 end.
  const std::string listener =
      "   0: 0100007F:1EE7 00000000:0000 0A 00000000:00000000 00:00000000 00000000"
      "    77        0 100 1 0000000000000000 100 0 0 10 0\n";
  const std::string reverse =
      "   1: 0100007F:9C40 0100007F:1EE7 01 00000000:00000000 00:00000000 00000000"
      "  1000        0 101 1 0000000000000000 20 4 30 10 -1\n";
  const std::string ours =
      "   2: 0100007F:1EE7 0100007F:9C40 01 00000000:00000000 00:00000000 00000000"
      "  1234        0 102 1 0000000000000000 20 4 30 10 -1\n";
  const std::string pending =  // not yet accepted: listed with the listener's uid, no inode
      "   3: 0100007F:1EE7 0100007F:9C40 03 00000000:00000000 01:00000064 00000000"
      "   77        0 0 1 0000000000000000\n";
  const std::string time_wait =  // a remnant always shows uid 0
      "   4: 0100007F:1EE7 0100007F:9C40 06 00000000:00000000 03:00001770 00000000"
      "     0        0 0 3 0000000000000000\n";
  const std::string fin_wait_remnant =
      "   5: 0100007F:1EE7 0100007F:9C40 05 00000000:00000000 03:00001770 00000000"
      "     0        0 0 3 0000000000000000\n";
  const std::string other_port =
      "   6: 0100007F:1EE7 0100007F:9C41 01 00000000:00000000 00:00000000 00000000"
      "     0        0 103 1 0000000000000000 20 4 30 10 -1\n";
  const std::string lower_case_hex =
      "   7: 0100007f:1ee7 0100007f:9c40 01 00000000:00000000 00:00000000 00000000"
      "  4321        0 104 1 0000000000000000 20 4 30 10 -1\n";
  const TableCase cases[] = {
      {"the matching entry", listener + reverse + ours + other_port, 1234},
      {"an entry waiting to be accepted", listener + pending, 77},
      {"lower-case digits", lower_case_hex, 4321},
      {"nothing but the listener and strangers", listener + reverse + other_port, -1},
      {"time-wait remnants only", time_wait + fin_wait_remnant, -1},
      {"time-wait remnant beside the live entry", time_wait + ours, 1234},
      {"two live entries that disagree", ours + lower_case_hex, -1},
      {"an empty table", "", -1},
  };
  for (const TableCase& c : cases) {
    std::istringstream table(kHeading + c.rows);
    EXPECT_EQ(c.expected, FindTcpEntryOwnerUid(table, Loopback4(7911), Loopback4(40000)))
        << c.name;
  }
}

// A line of a table as the kernel prints it.
std::string Row(const char* local, const char* remote, unsigned state, long uid,
                unsigned long inode, unsigned timer = 0) {
  char line[200];
  std::snprintf(line, sizeof(line),
                "  12: %s %s %02X 00000000:00000000 %02X:00000000 00000000 %5ld %8d %lu 1"
                " 0000000000000000\n",
                local, remote, state, timer, uid, 0, inode);
  return line;
}

const char kLocal7911[] = "0100007F:1EE7";
const char kRemote40000[] = "0100007F:9C40";

// The entry of 127.0.0.1:7911 -> 127.0.0.1:40000 in each state, beside a
// listener on 7911 owned by 77. With an inode it names its owner while it
// is a connection; without one it names nobody, unless it is a connection
// waiting for the listener's accept, which is the listener's. The remnants
// of a closed client show uid 0 and must not pass for root, nor borrow the
// listener's owner.
TEST(FindTcpEntryOwnerUid, JudgesEachStateByItsInode) {
  struct StateCase {
    const char* name;
    unsigned state;
    unsigned timer;  // 3: a time-wait remnant
    long without_inode;
    long with_inode;
  };
  const StateCase cases[] = {
      {"ESTABLISHED", 0x01, 0, 77, 1234},  {"SYN_SENT", 0x02, 0, -1, 1234},
      {"SYN_RECV", 0x03, 0, 77, 1234},     {"FIN_WAIT1", 0x04, 0, -1, 1234},
      {"FIN_WAIT2", 0x05, 0, -1, 1234},    {"FIN_WAIT2 remnant", 0x05, 3, -1, -2},
      {"TIME_WAIT", 0x06, 3, -1, -2},      {"CLOSE", 0x07, 0, -1, -1},
      {"CLOSE_WAIT", 0x08, 0, 77, 1234},   {"LAST_ACK", 0x09, 0, -1, 1234},
      {"CLOSING", 0x0B, 0, -1, 1234},
  };
  const std::string listener = Row(kLocal7911, "00000000:0000", 0x0A, 77, 100);
  for (const StateCase& c : cases) {
    std::istringstream orphan(kHeading + listener +
                              Row(kLocal7911, kRemote40000, c.state, 0, 0, c.timer));
    EXPECT_EQ(c.without_inode, FindTcpEntryOwnerUid(orphan, Loopback4(7911), Loopback4(40000)))
        << c.name << " without an inode";
    if (c.with_inode == -2) continue;  // the kernel never lists one with an inode
    std::istringstream held(kHeading + listener +
                            Row(kLocal7911, kRemote40000, c.state, 1234, 5000, c.timer));
    EXPECT_EQ(c.with_inode, FindTcpEntryOwnerUid(held, Loopback4(7911), Loopback4(40000)))
        << c.name << " with an inode";
  }
}

// A connection waiting for its listener's accept is judged by the live
// listener that new connections to its address reach, and by nothing else.
TEST(FindTcpEntryOwnerUid, AWaitingConnectionIsJudgedByItsListener) {
  const std::string waiting = Row(kLocal7911, kRemote40000, 0x01, 0, 0);
  const char kAny4[] = "00000000:0000";
  const TableCase cases[] = {
      {"no listener", waiting, -1},
      {"its listener", Row(kLocal7911, kAny4, 0x0A, 77, 100) + waiting, 77},
      {"a listener on every address", Row("00000000:1EE7", kAny4, 0x0A, 77, 100) + waiting, 77},
      {"a listener of tcp6 on every address",
       Row("00000000000000000000000000000000:1EE7", "00000000000000000000000000000000:0000",
           0x0A, 77, 100) +
           waiting,
       77},
      {"a listener on another port", Row("0100007F:1EE8", kAny4, 0x0A, 77, 100) + waiting, -1},
      {"a listener on another address", Row("0200007F:1EE7", kAny4, 0x0A, 77, 100) + waiting,
       -1},
      {"a listener without an inode", Row(kLocal7911, kAny4, 0x0A, 77, 0) + waiting, -1},
      {"two listeners that disagree",
       Row(kLocal7911, kAny4, 0x0A, 77, 100) + Row("00000000:1EE7", kAny4, 0x0A, 0, 101) +
           waiting,
       -1},
  };
  for (const TableCase& c : cases) {
    std::istringstream table(kHeading + c.rows);
    EXPECT_EQ(c.expected, FindTcpEntryOwnerUid(table, Loopback4(7911), Loopback4(40000)))
        << c.name;
  }
}

TEST(FindTcpEntryOwnerUid, SkipsMalformedLines) {
  const char* broken[] = {
      "   0: 0100007F:1EE7 0100007F:9C40 01 00000000:00000000 00:00000000 00000000\n",
      "   0: 0100007G:1EE7 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 5 0 1\n",
      "   0: 0100007F:1EE 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 5 0 1\n",
      "   0: 100007F:01EE7 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 5 0 1\n",
      "   0: 0100007F:1EE7 0100007F:9C40 1 00000000:00000000 00:00000000 00000000 5 0 1\n",
      "   0: 0100007F:1EE7 0100007F:9C40 01 00000000:00000000 0000000000 00000000 5 0 1\n",
      "   0: 0100007F:1EE7 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 -5 0 1\n",
      "   0: 0100007F:1EE7 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 5x 0 1\n",
      "   0: 0100007F:1EE7 0100007F:9C40 01 00000000:00000000 00:00000000 00000000"
      " 99999999999 0 1\n",
      "0100007F:1EE7 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 5 0 1 x\n",
  };
  const std::string good =
      "   9: 0100007F:1EE7 0100007F:9C40 01 00000000:00000000 00:00000000 00000000"
      "    42        0 1 1\n";
  for (const char* line : broken) {
    std::istringstream alone(line);
    EXPECT_EQ(-1, FindTcpEntryOwnerUid(alone, Loopback4(7911), Loopback4(40000))) << line;
    std::istringstream with_good(std::string(line) + good);
    EXPECT_EQ(42, FindTcpEntryOwnerUid(with_good, Loopback4(7911), Loopback4(40000))) << line;
  }
}

TEST(FindTcpEntryOwnerUid, ReadsIpv4MappedAndIpv6Entries) {
  // tcp6 prints the four words of the address; ::ffff:127.0.0.1 and ::1.
  const std::string mapped =
      "   0: 0000000000000000FFFF00000100007F:1EE7 0000000000000000FFFF00000100007F:9C40"
      " 01 00000000:00000000 00:00000000 00000000  1001        0 5 1\n";
  const std::string loopback6 =
      "   1: 00000000000000000000000001000000:1EE7 00000000000000000000000001000000:9C40"
      " 01 00000000:00000000 00:00000000 00000000  1002        0 6 1\n";
  std::istringstream table4(mapped + loopback6);
  EXPECT_EQ(1001, FindTcpEntryOwnerUid(table4, Loopback4(7911), Loopback4(40000)));
  TcpEndpoint local6, remote6;
  local6.address[15] = 1;
  local6.port = 7911;
  remote6.address[15] = 1;
  remote6.port = 40000;
  std::istringstream table6(mapped + loopback6);
  EXPECT_EQ(1002, FindTcpEntryOwnerUid(table6, local6, remote6));
}
#endif

}  // namespace
}  // namespace utils
}  // namespace orsa
}  // namespace zanko
