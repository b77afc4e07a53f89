// The liveness query over a real loopback connection: against the stand-in
// agent in each of its behaviours, and against a scripted peer for replies
// that no Thrift server sends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StandInProcess.h"
#include "ThriftWire.h"
#include "support/LogRecords.h"
#include "support/NoDescriptorFree.h"
#include "support/TestSupport.h"
#include "zanko/orsa/guardian/AgentAliveQuerier.h"
#include "zanko/orsa/guardian/ipc/CmdDispatcher.h"
#include "zanko/orsa/guardian/ipc/thrift/AgentServiceClient.h"
#include "zanko/orsa/guardian/ipc/thrift/AliveToken.h"

namespace zanko {
namespace orsa {
namespace agent {
namespace ipc {
namespace thrift {
namespace {

using std::chrono::milliseconds;
using Texts = std::vector<std::string>;

const char kModule[] = " Ipc  ";
const Texts kSetUpLines = {"enter", "agentservice_client_transport_->open()",
                           "agentservice_client_socket_->setRecvTimeout()",
                           "agentservice_client_socket_->setLinger()", "exit"};
const Texts kCloseLines = {"enter", "agentservice_client_transport_->close()", "exit"};

Texts Join(Texts a, const Texts& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}


// A loopback server that reads one request frame on its n-th connection and
// answers it with replies[n] as raw bytes, then keeps the connection open.
// A connection closed before its request counts for nothing.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || pipe(stop_) != 0) {
      throw std::runtime_error("cannot set up the scripted peer");
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedPeer() {
    const char byte = 0;
    if (write(stop_[1], &byte, 1) != 1) std::abort();
    thread_.join();
    for (int fd : connections_) close(fd);
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  bool Wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return poll(p, 2, -1) > 0 && (p[1].revents & POLLIN) == 0;
  }
  bool Stopping() {
    pollfd p = {stop_[0], POLLIN, 0};
    return poll(&p, 1, 0) != 0;
  }
  bool ReadFully(int fd, char* buffer, std::size_t n) {
    while (n > 0) {
      if (!Wait(fd)) return false;
      const ssize_t got = read(fd, buffer, n);
      if (got <= 0) return false;
      buffer += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  void Run() {
    for (std::size_t next = 0; next < replies_.size();) {
      const std::string& reply = replies_[next];
      if (!Wait(listener_)) return;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      connections_.push_back(fd);
      unsigned char size[4];
      if (!ReadFully(fd, reinterpret_cast<char*>(size), 4)) {
        if (Stopping()) return;
        continue;
      }
      ++next;
      std::string request((size[0] << 24) | (size[1] << 16) | (size[2] << 8) | size[3], '\0');
      if (!ReadFully(fd, &request[0], request.size())) return;
      ++requests_;
      if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
    }
    Wait(stop_[0]);
  }

  const std::vector<std::string> replies_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::vector<int> connections_;
  std::thread thread_;
};

class AgentServiceClientTest : public ::testing::Test {
 protected:
  // The stand-in runs as this test's user, which the client must then trust.
  std::unique_ptr<AgentServiceClient> Client(
      int port, milliseconds timeout = milliseconds(60000),
      zanko::orsa::utils::PeerOwnerFunction listener_owner = nullptr) {
    return std::make_unique<AgentServiceClient>("127.0.0.1", port, timeout,
                                                static_cast<long>(geteuid()),
                                                std::move(listener_owner));
  }
  Texts IpcTexts() const { return orsa_test::ModuleTexts(log_, kModule); }
  // The texts written since `mark` lines had been written.
  Texts IpcTextsSince(std::size_t mark) const {
    const Texts all = IpcTexts();
    return Texts(all.begin() + static_cast<long>(std::min(mark, all.size())), all.end());
  }
  std::vector<std::string> Levels() const {
    std::vector<std::string> levels;
    for (const auto& r : orsa_test::ReadLogRecords(log_)) {
      if (r.module == kModule) levels.push_back(r.level);
    }
    return levels;
  }

  orsa_test::LogCapture log_;
};

TEST_F(AgentServiceClientTest, AnAgentAnsweringTheTokenIsAliveOnOneKeptConnection) {
  orsa_test::StandInAgent agent;
  auto client = Client(agent.port());
  EXPECT_EQ(kSetUpLines, IpcTexts());
  EXPECT_TRUE(client->IsGoodIPCClientEnv());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(guardian::ipc::CmdDispatcher::AliveQuery(*client));
  std::string answer;
  EXPECT_EQ(0, client->AliveQuery(answer));
  EXPECT_EQ(kAliveToken, answer);
  EXPECT_EQ(kSetUpLines, IpcTexts());  // a good query writes nothing
  EXPECT_EQ((std::vector<std::string>(5, "INFO")), Levels());
  // The prefix names the operation that wrote the line.
  EXPECT_TRUE(log_.Contains("[SetupIPCClientEnv] agentservice_client_socket_->setLinger()"));
}

TEST_F(AgentServiceClientTest, TheQuerierPlugsTheVerdictIntoTheProtection) {
  orsa_test::StandInAgent alive;
  orsa_test::StandInAgent wrong({"--answer", "NotAlive!!"});
  std::shared_ptr<AgentServiceClient> to_alive = Client(alive.port());
  std::shared_ptr<AgentServiceClient> to_wrong = Client(wrong.port());
  std::unique_ptr<guardian::IAppAliveQuery> querier =
      std::make_unique<guardian::AgentAliveQuerier>(to_alive);
  EXPECT_TRUE(querier->AliveQuery());
  querier = std::make_unique<guardian::AgentAliveQuerier>(to_wrong);
  EXPECT_FALSE(querier->AliveQuery());
}

// Only the exact token counts; any other answer is a normal reply, so the
// connection stays and nothing is logged.
TEST_F(AgentServiceClientTest, AnyOtherAnswerIsNotAliveAndKeepsTheConnection) {
  const std::string token = kAliveToken;
  const std::string answers[] = {token + "\n",   "zankoalive", "ZANKOALIVE", token.substr(0, 9),
                                 token + " ",    " " + token,  "x"};
  for (const std::string& wrong : answers) {
    SCOPED_TRACE("[" + wrong + "]");
    orsa_test::StandInAgent agent({"--answer", wrong});
    auto client = Client(agent.port());
    const std::size_t mark = IpcTexts().size();
    std::string answer;
    EXPECT_EQ(0, client->AliveQuery(answer));
    EXPECT_EQ(wrong, answer);
    EXPECT_FALSE(guardian::ipc::CmdDispatcher::AliveQuery(*client));
    EXPECT_TRUE(client->IsGoodIPCClientEnv());
    EXPECT_EQ(Texts{}, IpcTextsSince(mark));
  }
}

TEST_F(AgentServiceClientTest, AnIpcExceptionIsLoggedWithItsMessageAndKeepsTheConnection) {
  orsa_test::StandInAgent agent({"--ipc-exception"});
  auto client = Client(agent.port());
  const std::size_t mark = IpcTexts().size();
  EXPECT_FALSE(guardian::ipc::CmdDispatcher::AliveQuery(*client));
  EXPECT_TRUE(client->IsGoodIPCClientEnv());
  EXPECT_FALSE(guardian::ipc::CmdDispatcher::AliveQuery(*client));
  EXPECT_EQ((Texts{"IPCException:agent busy", "IPCException:agent busy"}), IpcTextsSince(mark));
  EXPECT_EQ("ERROR", Levels().back());
}

// The agent may pass on text from anywhere: a line feed in it must not end
// the record and start a forged one.
TEST_F(AgentServiceClientTest, TextsOfTheAgentsRepliesReachTheLogEscapedOnOneLine) {
  const std::string forged =
      "busy\nWed, 16 Dec 2026 10:00:00.000 +0000 FATAL [ Ipc  ] [1] [Forge.cpp] [1] [Forge] "
      "forged\r\x01";
  const std::string escaped =
      "busy\\nWed, 16 Dec 2026 10:00:00.000 +0000 FATAL [ Ipc  ] [1] [Forge.cpp] [1] [Forge] "
      "forged\\r\\x01";
  const struct {
    const char* mode;
    std::string record;
  } cases[] = {
      {"--ipc-exception", "IPCException:" + escaped},
      {"--app-exception", "Exception:" + escaped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    orsa_test::StandInAgent agent({c.mode, "--message", forged});
    auto client = Client(agent.port());
    const std::size_t mark = IpcTexts().size();
    EXPECT_FALSE(guardian::ipc::CmdDispatcher::AliveQuery(*client));
    const Texts texts = IpcTextsSince(mark);
    EXPECT_EQ(1, std::count(texts.begin(), texts.end(), c.record));
    for (const std::string& level : Levels()) EXPECT_NE("FATAL", level);
  }
}

// Failures that close the connection: each writes its "Exception:" line and
// the close, and the next query sets up a new connection.
TEST_F(AgentServiceClientTest, FailedCallsCloseTheConnectionAndTheNextQueryConnectsAnew) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string text;  // the start of the exception's text
  } cases[] = {
      {"no answer within the timeout", {"--silent"}, "Exception:"},
      {"connection closed by the agent", {"--close"}, "Exception:"},
      {"application exception", {"--app-exception"}, "Exception:agent cannot answer now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orsa_test::StandInAgent agent(c.args);
    // Only the silent agent meets the short timeout; the others answer.
    auto client = Client(agent.port(), milliseconds(c.args[0] == "--silent" ? 300 : 60000));
    for (int query = 0; query < 2; ++query) {
      const std::size_t mark = IpcTexts().size();
      const auto started = std::chrono::steady_clock::now();
      EXPECT_FALSE(guardian::ipc::CmdDispatcher::AliveQuery(*client));
      EXPECT_FALSE(client->IsGoodIPCClientEnv());
      Texts texts = IpcTextsSince(mark);
      Texts expected = query == 0 ? Texts{} : kSetUpLines;
      const std::size_t exception_at = expected.size();
      ASSERT_GT(texts.size(), exception_at) << query;
      EXPECT_EQ(0u, texts[exception_at].rfind(c.text, 0)) << texts[exception_at];
      expected.push_back(texts[exception_at]);
      EXPECT_EQ(Join(expected, kCloseLines), texts) << query;
      if (c.args[0] == "--silent") {
        EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(300));
      }
    }
  }
}

TEST_F(AgentServiceClientTest, AnAgentRestartedBetweenQueriesFailsOnceThenIsAlive) {
  auto agent = std::make_unique<orsa_test::StandInAgent>();
  const int port = agent->port();
  auto client = Client(port);
  EXPECT_TRUE(guardian::ipc::CmdDispatcher::AliveQuery(*client));
  agent.reset();
  agent = std::make_unique<orsa_test::StandInAgent>(std::vector<std::string>{}, port);
  const std::size_t mark = IpcTexts().size();
  EXPECT_FALSE(guardian::ipc::CmdDispatcher::AliveQuery(*client));
  const Texts failed = IpcTextsSince(mark);
  ASSERT_EQ(4u, failed.size());
  EXPECT_EQ(0u, failed[0].rfind("Exception:", 0)) << failed[0];
  EXPECT_EQ(kCloseLines, Texts(failed.begin() + 1, failed.end()));
  const std::size_t mark2 = IpcTexts().size();
  EXPECT_TRUE(guardian::ipc::CmdDispatcher::AliveQuery(*client));
  EXPECT_EQ(kSetUpLines, IpcTextsSince(mark2));
}

// An agent restarted while the guardian has no descriptor to spare but the
// one that its new connection takes: the check of the listener's owner needs
// none of its own, and the new agent is alive, not a stranger.
TEST_F(AgentServiceClientTest, AReconnectionThatTakesTheLastFreeDescriptorTrustsTheAgent) {
  auto agent = std::make_unique<orsa_test::StandInAgent>();
  const int port = agent->port();
  auto client = Client(port);
  ASSERT_TRUE(guardian::ipc::CmdDispatcher::AliveQuery(*client));
  agent.reset();
  agent = std::make_unique<orsa_test::StandInAgent>(std::vector<std::string>{}, port);
  ASSERT_FALSE(guardian::ipc::CmdDispatcher::AliveQuery(*client));  // the old connection
  const std::size_t mark = IpcTexts().size();
  bool alive = false;
  {
    orsa_test::NoDescriptorFree full(STDERR_FILENO);
    ASSERT_TRUE(full.full());
    full.Free(1);
    alive = guardian::ipc::CmdDispatcher::AliveQuery(*client);
  }
  EXPECT_TRUE(alive);
  EXPECT_EQ(kSetUpLines, IpcTextsSince(mark));
}

// With nothing listening the first query connects twice: once while the
// client is built, once in the query itself.
TEST_F(AgentServiceClientTest, WithNothingListeningTheFirstQueryTriesToConnectTwice) {
  orsa_test::BoundPort nobody_there;
  auto client = Client(nobody_there.port());
  EXPECT_FALSE(guardian::ipc::CmdDispatcher::AliveQuery(*client));
  const Texts texts = IpcTexts();
  ASSERT_EQ(9u, texts.size());
  const Texts prefixes = {"enter", "agentservice_client_transport_->open()",
                          "TTransportException:", "enter",
                          "agentservice_client_transport_->open()", "TTransportException:",
                          "Exception:", "enter", "exit"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(0u, texts[i].rfind(prefixes[i], 0)) << i << ": " << texts[i];
  }
  EXPECT_EQ((std::vector<std::string>{"INFO", "INFO", "ERROR", "INFO", "INFO", "ERROR", "ERROR",
                                      "INFO", "INFO"}),
            Levels());
  EXPECT_FALSE(client->IsGoodIPCClientEnv());
}

// Any local user can listen on the agent's port while the agent is down; a
// listener of another owner must not pass for the agent, whatever it answers.
TEST_F(AgentServiceClientTest, AListenerOfAnotherOwnerIsRefusedBeforeAnyCall) {
  orsa_test::StandInAgent agent;
  auto client = std::make_unique<AgentServiceClient>("127.0.0.1", agent.port(),
                                                     milliseconds(5000), geteuid() + 4242L);
  EXPECT_FALSE(client->IsGoodIPCClientEnv());
  const Texts built = IpcTexts();
  ASSERT_EQ(3u, built.size());
  EXPECT_EQ("agent listener not trusted, owner uid:" + std::to_string(geteuid()) +
                " expected:" + std::to_string(geteuid() + 4242L),
            built[2]);
  EXPECT_FALSE(guardian::ipc::CmdDispatcher::AliveQuery(*client));
  EXPECT_FALSE(client->IsGoodIPCClientEnv());
  EXPECT_TRUE(log_.Contains("Exception:"));
}

TEST_F(AgentServiceClientTest, ANonRootListenerAnsweringTheTokenIsNotAlive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the stand-in as another user";
  orsa_test::StandInAgent impostor({}, 0, 65534);
  AgentServiceClient client("127.0.0.1", impostor.port(), milliseconds(5000));  // expects root
  const std::size_t mark = IpcTexts().size();
  EXPECT_FALSE(guardian::ipc::CmdDispatcher::AliveQuery(client));
  const Texts texts = IpcTextsSince(mark);
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ("agent listener not trusted, owner uid:65534 expected:0", texts[2]);
  EXPECT_EQ(0u, texts[3].rfind("Exception:", 0)) << texts[3];
  EXPECT_FALSE(client.IsGoodIPCClientEnv());

  // The same stand-in run as root is the agent.
  orsa_test::StandInAgent agent;
  AgentServiceClient trusted("127.0.0.1", agent.port(), milliseconds(60000));
  EXPECT_TRUE(guardian::ipc::CmdDispatcher::AliveQuery(trusted));
}

// While the listener's owner cannot be looked up (no descriptor or memory
// to spare) it is not known to be the agent: nothing is sent to it and no
// connection to it is kept. It is asked again at the next query, and the
// agent is alive once its owner is known.
TEST_F(AgentServiceClientTest, AListenerWhoseOwnerCannotBeLookedUpNowIsNotCalledUntilItCanBe) {
  const std::string token_result = orsa_test::Struct([](apache::thrift::protocol::TProtocol& p) {
    p.writeFieldBegin("success", apache::thrift::protocol::T_STRING, 0);
    p.writeString(kAliveToken);
  });
  ScriptedPeer peer({orsa_test::Frame(orsa_test::Message(
      "aliveQuery", apache::thrift::protocol::T_REPLY, 0, token_result))});
  // Called under the client's mutex, by this thread only.
  int not_now_left = 2;  // while the client is built, and in the first query
  auto client = Client(peer.port(), milliseconds(60000), [&not_now_left](int) {
    return not_now_left-- > 0 ? zanko::orsa::utils::kPeerOwnerNotNow
                              : static_cast<long>(geteuid());
  });
  EXPECT_FALSE(client->IsGoodIPCClientEnv());
  EXPECT_EQ(std::vector<int>{}, orsa_test::DescriptorsConnectedTo(peer.port()));
  EXPECT_FALSE(guardian::ipc::CmdDispatcher::AliveQuery(*client));
  EXPECT_EQ(0, peer.requests());
  EXPECT_EQ(std::vector<int>{}, orsa_test::DescriptorsConnectedTo(peer.port()));
  const Texts texts = IpcTexts();
  EXPECT_EQ(2, std::count(texts.begin(), texts.end(),
                          "agent listener's owner cannot be looked up now"));

  EXPECT_TRUE(guardian::ipc::CmdDispatcher::AliveQuery(*client));
  EXPECT_EQ(1, peer.requests());
}

// A reply that cannot be decoded leaves the rest of its frame unread; the
// connection that replaces the closed one must not start with those bytes.
TEST_F(AgentServiceClientTest, AnUndecodableReplyDoesNotSpoilTheNextConnection) {
  using orsa_test::Frame;
  using orsa_test::Message;
  const std::string negative_size =  // field 0 string with length -1, then junk
      std::string("\x0b\x00\x00\xff\xff\xff\xff", 7) + std::string(kAliveToken) + "junk";
  const std::string token_result = orsa_test::Struct([](apache::thrift::protocol::TProtocol& p) {
    p.writeFieldBegin("success", apache::thrift::protocol::T_STRING, 0);
    p.writeString(kAliveToken);
  });
  ScriptedPeer peer({Frame(Message("aliveQuery", apache::thrift::protocol::T_REPLY, 0,
                                   negative_size)),
                     Frame(Message("aliveQuery", apache::thrift::protocol::T_REPLY, 0,
                                   token_result))});
  auto client = Client(peer.port());
  EXPECT_FALSE(guardian::ipc::CmdDispatcher::AliveQuery(*client));
  EXPECT_FALSE(client->IsGoodIPCClientEnv());
  EXPECT_TRUE(guardian::ipc::CmdDispatcher::AliveQuery(*client));
  EXPECT_EQ(2, peer.requests());
}

// A string longer than its frame cannot be part of the reply: the client
// refuses it at once instead of making room for it and waiting for more.
TEST_F(AgentServiceClientTest, AReplyAnnouncingMoreThanItsFrameHoldsIsRefusedAtOnce) {
  using orsa_test::Frame;
  using orsa_test::Message;
  const std::string huge_string =  // field 0 a string of 1 GiB, of which 10 bytes come
      std::string("\x0b\x00\x00\x40\x00\x00\x00", 7) + std::string(kAliveToken) +
      std::string(1, '\0');
  ScriptedPeer peer({Frame(Message("aliveQuery", apache::thrift::protocol::T_REPLY, 0,
                                   huge_string))});
  auto client = Client(peer.port(), milliseconds(30000));
  const std::size_t mark = IpcTexts().size();
  EXPECT_FALSE(guardian::ipc::CmdDispatcher::AliveQuery(*client));
  const Texts texts = IpcTextsSince(mark);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0], "Exception:string longer than the message");
  EXPECT_FALSE(client->IsGoodIPCClientEnv());
}

// Thrift's reader would cast the header's type byte to its enum, which
// cannot hold 0xc8: such a message is read over like any other that is not a
// reply, and the result is read from the next frame.
TEST_F(AgentServiceClientTest, AMessageTypeNoThriftTypeHoldsIsReadOverLikeAnyOtherNonReply) {
  using orsa_test::Frame;
  using orsa_test::Message;
  const std::string token_result = orsa_test::Struct([](apache::thrift::protocol::TProtocol& p) {
    p.writeFieldBegin("success", apache::thrift::protocol::T_STRING, 0);
    p.writeString(kAliveToken);
  });
  std::string odd = Message("aliveQuery", apache::thrift::protocol::T_REPLY, 0, token_result);
  odd[3] = '\xc8';
  ScriptedPeer peer({Frame(odd) + Frame(token_result)});
  auto client = Client(peer.port());
  EXPECT_TRUE(guardian::ipc::CmdDispatcher::AliveQuery(*client));
}

// A child forked by another thread of the guardian (a package, an init
// script) must not keep the connection; the socket is also set up as the
// library's own would be.
TEST_F(AgentServiceClientTest, TheConnectionIsClosedOnExecAndKeepsTheSocketOptions) {
  orsa_test::StandInAgent agent;
  auto client = Client(agent.port(), milliseconds(4321));
  ASSERT_TRUE(client->IsGoodIPCClientEnv());

  const std::vector<int> connections = orsa_test::DescriptorsConnectedTo(agent.port());
  ASSERT_EQ(connections.size(), 1u);
  const int fd = connections[0];
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  int no_delay = 0;
  socklen_t length = sizeof(no_delay);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &length), 0);
  EXPECT_NE(no_delay, 0);
  linger lingering{};
  length = sizeof(lingering);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, &length), 0);
  EXPECT_NE(lingering.l_onoff, 0);
  EXPECT_EQ(lingering.l_linger, 0);
  timeval timeout{};
  length = sizeof(timeout);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
  // The kernel keeps it in clock ticks.
  EXPECT_NEAR(timeout.tv_sec * 1000 + timeout.tv_usec / 1000, 4321, 20);
}

}  // namespace
}  // namespace thrift
}  // namespace ipc
}  // namespace agent
}  // namespace orsa
}  // namespace zanko
