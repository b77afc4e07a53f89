// The service's listening socket on a loop that the test itself runs one pass
// at a time, in the way the server's I/O thread drives it: one accept for
// each time the listening event fires. One thread only, so that running out
// of descriptors involves nobody else and the socket's own rests and timers
// can be counted pass by pass.

#include "zanko/orsa/guardian/ipc/thrift/PeerCheckingServerSocket.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "support/LogRecords.h"
#include "support/NoDescriptorFree.h"
#include "support/SanitizerWake.h"
#include "support/TestSupport.h"

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {
namespace {

using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down: at least n of them exactly when d is at
// least n milliseconds.
long long Ms(Clock::duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

// An upper bound only: how long a test waits for what must come.
const milliseconds kPatience(60000);

// The peer's port of an accepted connection; 0 for anything but a TCP
// connection (the closed stand-in that a failed accept hands over).
int PeerPort(int fd) {
  sockaddr_storage a{};
  socklen_t length = sizeof(a);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0 || a.ss_family != AF_INET) {
    return 0;
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

// A connection to the loopback port, completed by the kernel from the
// listening socket's backlog whether or not it is accepted yet.
class Client {
 public:
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // Its own port, which the server's end names as the peer's.
  int port() const {
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The socket listening on an ephemeral loopback port, and a listening event
// of the loop that accepts once each time it fires and keeps what it gets.
class PeerCheckingServerSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The monotonic clock itself, read anew for every timer, as
    // std::chrono::steady_clock is: the loop's cached and coarse clocks may
    // run a little behind it, and a rest could then look a tick short.
    event_config* config = event_config_new();
    ASSERT_NE(config, nullptr);
    event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
    event_config_set_flag(config, EVENT_BASE_FLAG_NO_CACHE_TIME);
    loop_ = event_base_new_with_config(config);
    event_config_free(config);
    ASSERT_NE(loop_, nullptr);
    giving_up_ = evtimer_new(loop_, &PeerCheckingServerSocketTest::OnGivingUp, this);
    ASSERT_NE(giving_up_, nullptr);
  }

  void TearDown() override {
    accepted_.clear();
    StopListening();
    if (giving_up_ != nullptr) event_free(giving_up_);
    if (loop_ != nullptr) event_base_free(loop_);
  }

  void Listen(long trusted_uid, milliseconds accept_pause) {
    socket_ = std::make_unique<PeerCheckingServerSocket>("127.0.0.1", 0, trusted_uid, loop_,
                                                         accept_pause);
    Start();
  }
  // With a look-up of the peer's owner that the test scripts.
  void ListenAskingOwnersOf(long trusted_uid, PeerOwnerFunction peer_owner) {
    socket_ = std::make_unique<PeerCheckingServerSocket>(
        "127.0.0.1", 0, trusted_uid, loop_, milliseconds(1), RefusalLogLimiter(),
        std::move(peer_owner));
    Start();
  }
  // As the service builds it: the product's pause and refusal log.
  void ListenAsTheService(long trusted_uid) {
    socket_ = std::make_unique<PeerCheckingServerSocket>("127.0.0.1", 0, trusted_uid, loop_);
    Start();
  }

  // Frees the listening event, the socket and the server's descriptor of it.
  void StopListening() {
    if (listening_ != nullptr) event_free(listening_);
    listening_ = nullptr;
    socket_.reset();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
  }

  // One pass of the loop: waits for an event and runs the callbacks of
  // those that fired. False when nothing is pending any more.
  bool RunOnce() { return event_base_loop(loop_, EVLOOP_ONCE) == 0; }

  // Runs the loop until `done` holds; false when kPatience passed first.
  template <typename Predicate>
  bool RunUntil(Predicate done) {
    const timeval patience{static_cast<time_t>(kPatience.count() / 1000), 0};
    evtimer_add(giving_up_, &patience);
    gave_up_ = false;
    while (!done() && !gave_up_ && RunOnce()) {
    }
    evtimer_del(giving_up_);
    return done();
  }

  bool ListeningPending() const { return event_pending(listening_, EV_READ, nullptr) != 0; }
  int ConnectionsWithPeers() const {
    int n = 0;
    for (const std::shared_ptr<TSocket>& s : accepted_) n += PeerPort(s->getSocketFD()) != 0;
    return n;
  }

  // In the ASan+UBSan build, before this process runs out of descriptors.
  static void WakeSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    ASSERT_TRUE(orsa_test::WakeUndefinedBehaviorSanitizer())
        << "UBSAN_OPTIONS must name tests/ubsan-vptr.supp, as ctest does";
#endif
  }

  orsa_test::LogCapture log_;  // first member: replaced while no other logs
  event_base* loop_ = nullptr;
  std::unique_ptr<PeerCheckingServerSocket> socket_;
  int port_ = 0;
  // Steady-clock times at which the listening event fired.
  std::vector<Clock::time_point> accepts_;
  std::vector<std::shared_ptr<TSocket>> accepted_;
  int accept_errors_ = 0;  // accepts that threw: the server would stop serving

 private:
  void Start() {
    socket_->listen();
    port_ = socket_->getListenPort();
    listen_fd_ = socket_->getSocketFD();
    listening_ = event_new(loop_, listen_fd_, EV_READ | EV_PERSIST,
                           &PeerCheckingServerSocketTest::OnListening, this);
    ASSERT_NE(listening_, nullptr);
    ASSERT_EQ(event_add(listening_, nullptr), 0);
  }

  static void OnListening(int, short, void* self) {
    auto* test = static_cast<PeerCheckingServerSocketTest*>(self);
    test->accepts_.push_back(Clock::now());
    try {
      test->accepted_.push_back(test->socket_->accept());
    } catch (const TTransportException&) {
      ++test->accept_errors_;
    }
  }
  static void OnGivingUp(int, short, void* self) {
    static_cast<PeerCheckingServerSocketTest*>(self)->gave_up_ = true;
  }

  int listen_fd_ = -1;  // the server's own descriptor of the listening socket
  event* listening_ = nullptr;
  event* giving_up_ = nullptr;
  bool gave_up_ = false;
};

TEST_F(PeerCheckingServerSocketTest, AfterRunningOutOfDescriptorsTheNextAcceptComesNoSoonerThan200Ms) {
  WakeSanitizer();
  ListenAsTheService(static_cast<long>(getuid()));
  Client first(port_);
  Client second(port_);
  ASSERT_TRUE(first.connected() && second.connected());
  {
    orsa_test::NoDescriptorFree shortage(STDERR_FILENO);
    ASSERT_TRUE(shortage.full());
    ASSERT_TRUE(RunUntil([&] { return !accepts_.empty(); }));
    // The connection handed over for the failed accept is dropped with the
    // rest: everything is free again as soon as the rest begins.
    accepted_.clear();
  }
  ASSERT_EQ(accepts_.size(), 1u);
  ASSERT_EQ(ConnectionsWithPeers(), 0);
  EXPECT_FALSE(ListeningPending()) << "accepting does not rest";

  ASSERT_TRUE(RunUntil([&] { return accepts_.size() >= 2; })) << "accepting never resumed";
  EXPECT_GE(Ms(accepts_[1] - accepts_[0]), 200) << "accepting rested too short";
  ASSERT_TRUE(RunUntil([&] { return ConnectionsWithPeers() == 2; }));
  EXPECT_EQ(accept_errors_, 0);
}

TEST_F(PeerCheckingServerSocketTest, ListeningRestsForAsLongAsNoReserveCanBeMadeThenServingGoesOn) {
  WakeSanitizer();
  Listen(static_cast<long>(getuid()), milliseconds(1));
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.emplace_back(new Client(port_));
    ASSERT_TRUE(waiting.back()->connected());
  }
  orsa_test::NoDescriptorFree shortage(STDERR_FILENO);
  ASSERT_TRUE(shortage.full());
  ASSERT_TRUE(RunUntil([&] { return !accepts_.empty(); }));
  // What that accept handed over stays held, as a server holds its
  // connections: nothing is free for a new reserve.
  ASSERT_EQ(accepted_.size(), 1u);
  ASSERT_EQ(ConnectionsWithPeers(), 0);

  // Each pass of the loop is one rest ending: the resume timer is all that
  // is pending while listening rests.
  for (int pass = 0; pass < 30; ++pass) {
    SCOPED_TRACE("rest " + std::to_string(pass));
    ASSERT_FALSE(ListeningPending()) << "listening resumed without a reserve: the next failure "
                                        "of accept would end serving";
    ASSERT_EQ(event_base_get_num_events(loop_, EVENT_BASE_COUNT_ADDED), 1);
    ASSERT_TRUE(RunOnce());
    ASSERT_EQ(accepts_.size(), 1u) << "accepted without a reserve (" << accept_errors_ << " threw)";
  }

  shortage.Free();
  Client late(port_);
  ASSERT_TRUE(late.connected());
  EXPECT_TRUE(RunUntil([&] { return ConnectionsWithPeers() == 4 || accept_errors_ > 0; }));
  EXPECT_EQ(accept_errors_, 0);
  EXPECT_EQ(ConnectionsWithPeers(), 4);
}

const char kHeld[] = "peer owner cannot be looked up now, connection held: peer port:";

// Each spell of look-ups that cannot be made now gets one line: a shortage
// that comes back after an owner could be looked up is news again.
TEST_F(PeerCheckingServerSocketTest, EachSpellOfOwnersThatCannotBeLookedUpGetsOneLine) {
  const long us = static_cast<long>(getuid());
  // Two spells, each of two look-ups in vain before the owner is named.
  std::deque<long> answers = {utils::kPeerOwnerNotNow, utils::kPeerOwnerNotNow, us,
                              utils::kPeerOwnerNotNow, utils::kPeerOwnerNotNow, us};
  ListenAskingOwnersOf(us, [&answers, us](int) {
    if (answers.empty()) return us;
    const long answer = answers.front();
    answers.pop_front();
    return answer;
  });
  std::vector<int> peer_ports;
  for (int spell = 0; spell < 2; ++spell) {
    SCOPED_TRACE("spell " + std::to_string(spell));
    Client client(port_);
    ASSERT_TRUE(client.connected());
    peer_ports.push_back(client.port());
    ASSERT_TRUE(RunUntil([&] { return ConnectionsWithPeers() == spell + 1; }));
  }
  EXPECT_TRUE(answers.empty());
  std::vector<int> held;
  for (const orsa_test::LogRecord& r : orsa_test::ReadLogRecords(log_)) {
    if (r.text.rfind(kHeld, 0) == 0) held.push_back(std::atoi(r.text.c_str() + sizeof(kHeld) - 1));
  }
  EXPECT_EQ(peer_ports, held);
  EXPECT_EQ(accept_errors_, 0);
}

// A connection held aside until its owner can be looked up is the socket's
// own: closing the socket, or destroying it, closes that connection too.
TEST_F(PeerCheckingServerSocketTest, ClosingTheSocketClosesAConnectionHeldAside) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    ListenAskingOwnersOf(static_cast<long>(getuid()),
                         [](int) { return utils::kPeerOwnerNotNow; });
    Client client(port_);
    ASSERT_TRUE(client.connected());
    const std::size_t accepts_before = accepts_.size();
    ASSERT_TRUE(RunUntil([&] { return accepts_.size() > accepts_before; }));
    ASSERT_EQ(1u, orsa_test::DescriptorsConnectedTo(client.port()).size())
        << "the connection is not held";
    if (destroy) {
      socket_.reset();
    } else {
      socket_->close();
    }
    EXPECT_EQ(std::vector<int>{}, orsa_test::DescriptorsConnectedTo(client.port()));
    StopListening();
  }
}

// A record's text begins with `prefix`; the number that follows it, or -1
// when the text does not begin so.
long AfterPrefix(const orsa_test::LogRecord& record, const std::string& prefix) {
  if (record.module != " Ipc  " || record.level != "WARNING" ||
      record.text.compare(0, prefix.size(), prefix) != 0) {
    return -1;
  }
  return std::atol(record.text.c_str() + prefix.size());
}

TEST_F(PeerCheckingServerSocketTest, ABurstOfRefusalsGetsFiveLinesAndOneCountNoSoonerThanASecondLater) {
  const char kRefused[] = "refused connection: peer port:";
  const char kNotLogged[] = "refused connections not logged:";
  ListenAsTheService(static_cast<long>(getuid()) + 1);  // this process's own connections are refused
  const int kBurst = 30;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kBurst; ++i) {
    clients.emplace_back(new Client(port_));
    ASSERT_TRUE(clients.back()->connected());
  }

  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(RunUntil([&] { return accepts_.size() == static_cast<size_t>(kBurst); }));
  const Clock::duration burst = Clock::now() - start;  // the refusals came within it
  EXPECT_EQ(ConnectionsWithPeers(), 0) << "a refused connection was handed to the server";
  accepted_.clear();

  // Every refusal accounted for, by its line or in a count; the last count
  // comes from the socket's own timer once the interval has ended.
  std::vector<std::string> lines;  // "R" for a refusal's line, the number for a count
  Clock::time_point accounted_at;
  const auto all_accounted = [&] {
    lines.clear();
    long accounted = 0;
    for (const orsa_test::LogRecord& r : orsa_test::ReadLogRecords(log_)) {
      if (AfterPrefix(r, kRefused) >= 0) {
        lines.push_back("R");
        ++accounted;
      } else if (AfterPrefix(r, kNotLogged) >= 0) {
        lines.push_back(std::to_string(AfterPrefix(r, kNotLogged)));
        accounted += AfterPrefix(r, kNotLogged);
      }
    }
    accounted_at = Clock::now();
    return accounted == kBurst;
  };
  ASSERT_TRUE(RunUntil(all_accounted)) << "refusals not accounted for";
  // Some were counted, and no count is written before its interval ends.
  EXPECT_GE(Ms(accounted_at - start), 1000) << "the interval ended early";
  // Only a burst that took under a second is one interval (a stalled
  // machine may have spread it over two).
  if (Ms(burst) < 1000) {
    EXPECT_EQ(lines, (std::vector<std::string>{"R", "R", "R", "R", "R",
                                               std::to_string(kBurst - 5)}));
  }
}

}  // namespace
}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
