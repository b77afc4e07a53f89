// The guardian's service on an ephemeral loopback port, spoken to over raw
// sockets so that tests can send what no Thrift client would.

#include "zanko/orsa/guardian/ipc/thrift/GuardianServiceServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "IGuardianService.h"
#include "support/LogRecords.h"
#include "support/SanitizerWake.h"
#include "support/TestSupport.h"
#include "support/Watchdog.h"
#include "zanko/orsa/guardian/RefusingThreadStarter.h"
#include "zanko/orsa/guardian/ipc/ThriftWire.h"

namespace {

namespace wire = zanko::orsa::agent::ipc::thrift;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;
using std::chrono::milliseconds;
using zanko::orsa::guardian::ipc::GuardianServiceControl;
using zanko::orsa::guardian::ipc::GuardianServiceOptions;
using orsa_guardian_test::RefusingThreadStarter;
namespace T = apache::thrift::protocol;

const milliseconds kPatience(20000);  // an upper bound for anything to happen

// ToReboot calls are held while the gate is closed; a release lets one go.
class GatedHandler : public wire::IGuardianServiceIf {
 public:
  int32_t ToReboot(int64_t req_time, int32_t seconds, bool) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    last_req_time_ = req_time;
    last_seconds_ = seconds;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_ || releases_ > 0; });
    if (!open_) --releases_;
    return static_cast<int32_t>(req_time) + 1000;
  }
  int32_t OnUserRebootAction(int64_t, bool) override { return Count(); }
  int32_t ToInstall(const std::vector<wire::InstallItem>&, bool, int64_t) override { return Count(); }
  void GetGuardianAppInfo(wire::AppInfo&) override { Count(); }

  int entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }
  int64_t last_seconds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_seconds_;
  }
  void Close() { Set(false, 0); }
  void Open() { Set(true, 0); }
  void ReleaseOne() { Set(open_, releases_ + 1); }

 private:
  int Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++entered_;
    return 0;
  }
  void Set(bool open, int releases) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = open;
    releases_ = releases;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int releases_ = 0;
  int entered_ = 0;
  int64_t last_req_time_ = 0;
  int64_t last_seconds_ = -1;
};

std::string RebootArgs(int64_t req_time, const std::function<void(TProtocol&)>& seconds_field) {
  return orsa_test::Struct([&](TProtocol& p) {
    p.writeFieldBegin("req_time", T::T_I64, 1);
    p.writeI64(req_time);
    p.writeFieldEnd();
    seconds_field(p);
  });
}

// A framed ToReboot call whose req_time is its sequence id.
std::string GoodRequest(int32_t seqid) {
  return orsa_test::Frame(orsa_test::Message("ToReboot", T::T_CALL, seqid,
                                             RebootArgs(seqid, [](TProtocol& p) {
                                               p.writeFieldBegin("seconds", T::T_I32, 2);
                                               p.writeI32(60);
                                               p.writeFieldEnd();
                                             })));
}

// A blocking loopback client with a receive time-out of kPatience.
class RawClient {
 public:
  explicit RawClient(int port, const char* address = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{static_cast<time_t>(kPatience.count() / 1000), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) connect_errno_ = errno;
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int connect_errno() const { return connect_errno_; }
  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void EndSending() { shutdown(fd_, SHUT_WR); }

  // One frame's message; "" when the server closed the connection (or the
  // time-out passed) first.
  std::string ReadFrame() {
    std::string head = ReadExactly(4);
    if (head.size() != 4) return "";
    uint32_t n = 0;
    for (char c : head) n = (n << 8) | static_cast<uint8_t>(c);
    return ReadExactly(n);
  }
  // True when the server closed the connection without sending anything
  // (a reset when it closed with the request still unread).
  bool ClosedUnanswered() {
    char c;
    const ssize_t r = recv(fd_, &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }

 private:
  std::string ReadExactly(size_t n) {
    std::string bytes(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fd_, &bytes[got], n - got, 0);
      if (r <= 0) return bytes.substr(0, got);
      got += static_cast<size_t>(r);
    }
    return bytes;
  }

  int fd_ = -1;
  int connect_errno_ = 0;
};

struct Reply {
  std::string name;
  TMessageType type = T::T_CALL;
  int32_t seqid = 0;
  int32_t success = 0;
};

Reply Decode(const std::string& message) {
  Reply r;
  EXPECT_FALSE(message.empty()) << "no answer";
  if (message.empty()) return r;
  std::string bytes = message;
  TBinaryProtocol p(std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(&bytes[0]),
                                                    static_cast<uint32_t>(bytes.size()),
                                                    TMemoryBuffer::COPY));
  p.readMessageBegin(r.name, r.type, r.seqid);
  if (r.type == T::T_REPLY) {
    wire::IGuardianService_ToReboot_result result;
    result.read(&p);
    r.success = result.success;
  }
  return r;
}

// The service running on its own thread for the length of a test.
class GuardianServiceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GuardianServiceOptions options;
    options.port = 0;
    options.trusted_peer_uid = static_cast<long>(getuid());
    options.retry_pause = milliseconds(10);
    options.accept_pause = milliseconds(20);
    options.handler = handler_;
    options.control = control_;
    server_ = std::thread([options] { runThriftService(options); });
    port_ = control_->WaitListening(kPatience);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { StopServer(); }

  void StopServer() {
    if (!server_.joinable()) return;
    handler_->Open();
    control_->Stop();
    orsa_test::Watchdog watchdog("the service to stop");
    server_.join();
  }

  // The good request is answered on a connection of its own.
  void ExpectServed(int32_t seqid) {
    RawClient client(port_);
    ASSERT_TRUE(client.Send(GoodRequest(seqid)));
    Reply r = Decode(client.ReadFrame());
    EXPECT_EQ(r.type, T::T_REPLY);
    EXPECT_EQ(r.seqid, seqid);
    EXPECT_EQ(r.success, seqid + 1000);
  }

  orsa_test::LogCapture log_;  // first member: the server thread logs until it ends
  std::shared_ptr<GatedHandler> handler_ = std::make_shared<GatedHandler>();
  std::shared_ptr<GuardianServiceControl> control_ = std::make_shared<GuardianServiceControl>();
  std::thread server_;
  int port_ = 0;
};

TEST_F(GuardianServiceServerTest, FifteenRequestsRunAtOnceAndTheSixteenthWhenAWorkerFrees) {
  handler_->Close();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back(new RawClient(port_));
    ASSERT_TRUE(clients.back()->Send(GoodRequest(i)));
  }
  ASSERT_TRUE(orsa_test::WaitFor([&] { return handler_->entered() == 15; }, kPatience));
  // An upper bound only: the sixteenth must still be waiting when it ends.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(handler_->entered(), 15);

  handler_->ReleaseOne();
  EXPECT_TRUE(orsa_test::WaitFor([&] { return handler_->entered() == 16; }, kPatience));
  handler_->Open();
  for (int i = 0; i < 16; ++i) {
    Reply r = Decode(clients[i]->ReadFrame());
    EXPECT_EQ(r.seqid, i);
    EXPECT_EQ(r.success, i + 1000);
  }
}

TEST_F(GuardianServiceServerTest, BadInputIsDroppedUnansweredAndTheNextGoodRequestIsServed) {
  const std::string reboot = GoodRequest(1).substr(4);  // the message without its frame
  std::string frame_of_256_mib_and_one("\x10\x00\x00\x01", 4);
  std::string huge_list = orsa_test::Struct([](TProtocol& p) {
    p.writeFieldBegin("packages", T::T_LIST, 1);
    p.writeListBegin(T::T_STRUCT, INT32_MAX);
  });
  enum Outcome {
    kClosed,      // the server closes the connection without a byte
    kUnanswered,  // nothing comes back; the next request on it is answered
  };
  struct Case {
    const char* what;
    std::string bytes;
    Outcome outcome;
  } cases[] = {
      {"frame larger than the library's limit", frame_of_256_mib_and_one, kClosed},
      {"message without a frame", reboot, kClosed},
      {"text", "GET / HTTP/1.0\r\n\r\n", kClosed},
      {"frame cut short, then end of input", GoodRequest(2).substr(0, 20), kClosed},
      {"message cut short inside a whole frame", orsa_test::Frame(reboot.substr(0, reboot.size() - 5)),
       kUnanswered},
      {"reply sent to the server", orsa_test::Frame(orsa_test::Message("ToReboot", T::T_REPLY, 3, "")),
       kUnanswered},
      {"list count no request could hold",
       orsa_test::Frame(orsa_test::Message("ToInstall", T::T_CALL, 4, huge_list)), kUnanswered},
      {"empty frame", orsa_test::Frame(""), kClosed},
  };
  int32_t seqid = 100;
  int good_requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient bad(port_);
    ASSERT_TRUE(bad.Send(c.bytes));
    if (c.outcome == kClosed) {
      bad.EndSending();
      EXPECT_TRUE(bad.ClosedUnanswered());
    } else {
      // Whatever comes back first must be the answer to the good request.
      ASSERT_TRUE(bad.Send(GoodRequest(++seqid)));
      ++good_requests;
      Reply r = Decode(bad.ReadFrame());
      EXPECT_EQ(r.type, T::T_REPLY);
      EXPECT_EQ(r.seqid, seqid);
    }
    ExpectServed(++seqid);
    ++good_requests;
  }
  EXPECT_EQ(handler_->entered(), good_requests) << "no bad request reached the handler";
}

TEST_F(GuardianServiceServerTest, MistypedArgumentsAreServedWithTheirDefaults) {
  RawClient client(port_);
  ASSERT_TRUE(client.Send(orsa_test::Frame(orsa_test::Message(
      "ToReboot", T::T_CALL, 7, RebootArgs(7, [](TProtocol& p) {
        p.writeFieldBegin("seconds", T::T_STRING, 2);
        p.writeString("60");
        p.writeFieldEnd();
      })))));
  Reply r = Decode(client.ReadFrame());
  EXPECT_EQ(r.seqid, 7);
  EXPECT_EQ(r.success, 1007);
  EXPECT_EQ(handler_->last_seconds(), 0);
}

TEST_F(GuardianServiceServerTest, ConnectionsThatNeverSendDoNotHoldUpOthers) {
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 20; ++i) idle.emplace_back(new RawClient(port_));
  RawClient partial(port_);
  ASSERT_TRUE(partial.Send(GoodRequest(1).substr(0, 10)));
  ExpectServed(2);
}

TEST_F(GuardianServiceServerTest, OnlyTheLoopbackAddressItWasGivenIsListenedOn) {
  RawClient other(port_, "127.0.0.2");
  EXPECT_EQ(other.connect_errno(), ECONNREFUSED);
  ExpectServed(1);
}

TEST_F(GuardianServiceServerTest, AConnectionOfAnotherUserIsClosedBeforeAnyRequestIsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const std::string request = GoodRequest(5);
  const int port = port_;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: this is a copy of a threaded process.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) _exit(3);
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) _exit(4);
    char c;
    const ssize_t r = recv(fd, &c, 1, 0);
    _exit(r == 0 || (r < 0 && errno == ECONNRESET) ? 0 : r > 0 ? 5 : 6);  // 0: closed unanswered
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(handler_->entered(), 0);
  ExpectServed(6);

  StopServer();
  bool warned = false;
  for (const orsa_test::LogRecord& r : orsa_test::ReadLogRecords(log_)) {
    if (r.level == "WARNING" && r.module == " Ipc  " &&
        r.text.find("uid:65534") != std::string::npos && r.text.find("port:") != std::string::npos) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

// This process's TCP sockets whose own end is on `port`: a listening socket
// and the connections accepted from it.
std::vector<int> SocketsOnPort(int port) {
  std::vector<int> found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == dirfd(dir)) continue;
    sockaddr_storage a{};
    socklen_t length = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 && a.ss_family == AF_INET &&
        ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port) == port) {
      found.push_back(fd);
    }
  }
  closedir(dir);
  return found;
}

bool Listening(int fd) {
  int listening = 0;
  socklen_t length = sizeof(listening);
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

TEST_F(GuardianServiceServerTest, TheListenerAndEveryAcceptedConnectionAreClosedOnExec) {
  RawClient kept(port_);
  ASSERT_TRUE(kept.Send(GoodRequest(1)));
  ASSERT_EQ(Decode(kept.ReadFrame()).seqid, 1);  // accepted and held by the server

  int listeners = 0;
  int accepted = 0;
  for (int fd : SocketsOnPort(port_)) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    (Listening(fd) ? listeners : accepted) += 1;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_GE(listeners, 1);
  EXPECT_GE(accepted, 1);
}

TEST_F(GuardianServiceServerTest, RunningOutOfDescriptorsRestsAcceptingAndServingGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  ASSERT_TRUE(orsa_test::WakeUndefinedBehaviorSanitizer())
      << "UBSAN_OPTIONS must name tests/ubsan-vptr.supp, as ctest does";
#endif
#if defined(__SANITIZE_THREAD__)
  ASSERT_TRUE(orsa_test::WakeThreadSanitizerSymbolizer());
#endif
  // This process is the server and its clients: every descriptor number
  // below a lowered limit is taken, then the last one free is given to a new
  // client, whose connection the server then cannot accept. The log is read
  // through a descriptor opened before.
  ExpectServed(0);  // serving, not only listening: the server has all it needs
  ASSERT_TRUE(orsa_test::WaitFor(
      [this] {
        for (int fd : SocketsOnPort(port_)) {
          if (!Listening(fd)) return false;
        }
        return true;
      },
      kPatience));
  const int log_fd = open(log_.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(log_fd, 0);
  const auto server_ran_out = [log_fd] {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = pread(log_fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
      text.append(buffer, static_cast<size_t>(n));
    }
    return text.find("accept failed, serving goes on:") != std::string::npos;
  };
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(log_fd + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (int fd; (fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
  const int error = errno;
  // Until it runs out: a connection it could still accept takes the number
  // that it found, and the next round gives it none again.
  std::vector<int> clients;
  bool ran_out = false;
  for (int round = 0; round < 50 && !ran_out && !fillers.empty(); ++round) {
    close(fillers.back());
    fillers.pop_back();
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) continue;
    clients.push_back(client);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ran_out = orsa_test::WaitFor(server_ran_out, milliseconds(200));
  }
  if (!ran_out) ran_out = orsa_test::WaitFor(server_ran_out, kPatience);
  for (int fd : fillers) close(fd);
  for (int fd : clients) close(fd);
  close(log_fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(error, EMFILE);
  ASSERT_TRUE(ran_out) << "the server never ran out";

  ExpectServed(1);
  ExpectServed(2);
  StopServer();
  for (const orsa_test::LogRecord& r : orsa_test::ReadLogRecords(log_)) {
    EXPECT_EQ(r.text.find("[runThriftService]exception:"), std::string::npos) << r.text;
  }
}

// The texts of the server thread's own records, in order.
std::vector<orsa_test::LogRecord> RunRecords(const orsa_test::LogCapture& log) {
  std::vector<orsa_test::LogRecord> records;
  for (const orsa_test::LogRecord& r : orsa_test::ReadLogRecords(log)) {
    if (r.text.rfind("[runThriftService]", 0) == 0) records.push_back(r);
  }
  return records;
}

void ExpectClosingLines(const std::vector<orsa_test::LogRecord>& records) {
  ASSERT_GE(records.size(), 4u);
  const size_t n = records.size();
  EXPECT_EQ(records[n - 3].level, "FINE");
  EXPECT_EQ(records[n - 3].text, "[runThriftService]break");
  EXPECT_EQ(records[n - 2].level, "ERROR");
  EXPECT_EQ(records[n - 2].text, "[runThriftService]FAILED to setup IPC service server");
  EXPECT_EQ(records[n - 1].level, "INFO");
  EXPECT_EQ(records[n - 1].text, "[runThriftService]exit");
  for (size_t i = n - 3; i < n; ++i) EXPECT_EQ(records[i].module, " Ipc  ");
}

TEST_F(GuardianServiceServerTest, ServingThatEndsByItselfEndsTheThreadWithTheClosingLines) {
  StopServer();
  const std::vector<orsa_test::LogRecord> records = RunRecords(log_);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].text, "[runThriftService]enter");
  EXPECT_EQ(records[0].module, " Ipc  ");
  ExpectClosingLines(records);
}

// A loopback socket listening on `port` (0: a free one), as another program
// holds it; closed with the object.
class PortHolder {
 public:
  explicit PortHolder(int port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~PortHolder() { close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  int port() const { return port_; }  // 0 when it could not listen

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The server thread's records as "<module>|<text>" for the failures and the
// service listening again, and their text alone for the others; a failure's
// text is cut after "exception:".
std::vector<std::string> RunRecordTexts(const orsa_test::LogCapture& log) {
  std::vector<std::string> texts;
  const std::string failure = "[runThriftService]exception:";
  const std::string again = "[runThriftService]serving again";
  for (const orsa_test::LogRecord& r : RunRecords(log)) {
    if (r.text.rfind(failure, 0) == 0) {
      texts.push_back(r.module + "|" + failure);
    } else if (r.text.rfind(again, 0) == 0) {
      texts.push_back(r.module + "|" + r.text);
    } else {
      texts.push_back(r.text);
    }
  }
  return texts;
}

// The pauses between attempts, counted as the server thread makes them.
class PauseCounter {
 public:
  // Called on the server thread: runs `at_pause` with the pause's number,
  // then counts it, so that what it did is seen by whoever waited for it.
  void Pause(const std::function<void(int pause)>& at_pause) {
    at_pause(count() + 1);
    std::lock_guard<std::mutex> lock(mutex_);
    ++pauses_;
    changed_.notify_all();
  }
  bool WaitFor(int pauses) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return pauses_ >= pauses; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pauses_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int pauses_ = 0;
};

TEST(GuardianServiceServerStartTest, ATakenPortIsTriedUntilFreedWithOneFailureLinePerSpell) {
  orsa_test::LogCapture log;
  // Taken during attempts 1 to 4, served by attempt 5, whose serving fails;
  // taken again during attempts 6 and 7, served by attempt 8. Only the
  // server thread touches the holder.
  std::unique_ptr<PortHolder> holder(new PortHolder);
  const int port = holder->port();
  ASSERT_NE(port, 0);
  bool taken_again = false;
  auto control = std::make_shared<GuardianServiceControl>();
  PauseCounter pauses;
  GuardianServiceOptions options;
  options.port = port;
  options.trusted_peer_uid = static_cast<long>(getuid());
  options.handler = std::make_shared<GatedHandler>();
  options.control = control;
  options.pause_between_attempts = [&](milliseconds) {
    pauses.Pause([&](int pause) {
      if (pause == 4 || pause == 7) holder.reset();
      if (pause == 5) {
        holder.reset(new PortHolder(port));
        taken_again = holder->port() != 0;
      }
    });
  };
  std::thread server([options] { runThriftService(options); });
  {
    struct StopAndJoin {
      ~StopAndJoin() {
        control.Stop();
        orsa_test::Watchdog watchdog("the service to stop");
        thread.join();
      }
      GuardianServiceControl& control;
      std::thread& thread;
    } stop_and_join{*control, server};

    ASSERT_EQ(control->WaitListening(kPatience), port) << "not served once the port was freed";
    EXPECT_EQ(pauses.count(), 4);
    RawClient first(port);
    ASSERT_TRUE(first.Send(GoodRequest(1)));
    EXPECT_EQ(Decode(first.ReadFrame()).seqid, 1);
    // A listening socket shut down for reading fails the next accept for good.
    for (int fd : SocketsOnPort(port)) {
      if (Listening(fd)) shutdown(fd, SHUT_RD);
    }
    ASSERT_TRUE(pauses.WaitFor(5));
    ASSERT_TRUE(taken_again) << "the port could not be taken again";
    ASSERT_EQ(control->WaitListening(kPatience), port) << "not served after the second spell";
    EXPECT_EQ(pauses.count(), 7);
    RawClient second(port);
    ASSERT_TRUE(second.Send(GoodRequest(2)));
    EXPECT_EQ(Decode(second.ReadFrame()).seqid, 2);
  }

  // The two spells of the taken port, the failed serving between them, and
  // a line each time the service listens again: nothing for each attempt.
  EXPECT_EQ(RunRecordTexts(log), (std::vector<std::string>{
                                     "[runThriftService]enter",
                                     "IPC|[runThriftService]exception:",
                                     " Ipc  |[runThriftService]serving again after failed attempts:4",
                                     " Ipc  |[runThriftService]exception:",
                                     "IPC|[runThriftService]exception:",
                                     " Ipc  |[runThriftService]serving again after failed attempts:3",
                                     "[runThriftService]break",
                                     "[runThriftService]FAILED to setup IPC service server",
                                     "[runThriftService]exit",
                                 }));
  ExpectClosingLines(RunRecords(log));
}

// Runs the service on `port` with workers made by `starter`, pauses counted
// by `pauses` (`at_pause` runs at each), and waits until it listens; then
// one request is answered and the service stops. False when it never
// listened.
bool ServeOnceListening(int port, const std::shared_ptr<RefusingThreadStarter>& starter,
                        PauseCounter& pauses, const std::function<void(int pause)>& at_pause) {
  auto control = std::make_shared<GuardianServiceControl>();
  GuardianServiceOptions options;
  options.port = port;
  options.trusted_peer_uid = static_cast<long>(getuid());
  options.handler = std::make_shared<GatedHandler>();
  options.control = control;
  options.thread_starter = starter;
  options.pause_between_attempts = [&](milliseconds) { pauses.Pause(at_pause); };
  std::thread server([options] { runThriftService(options); });
  struct StopAndJoin {
    ~StopAndJoin() {
      orsa_test::Watchdog watchdog("the service to stop");
      control.Stop();
      thread.join();
    }
    GuardianServiceControl& control;
    std::thread& thread;
  } stop_and_join{*control, server};
  const int listening = control->WaitListening(kPatience);
  if (listening == 0) return false;
  RawClient client(listening);
  EXPECT_TRUE(client.Send(GoodRequest(3)));
  EXPECT_EQ(Decode(client.ReadFrame()).success, 1003);
  return true;
}

// Workers refused as a shortage of processes refuses them: the attempt
// fails, the thread manager goes without waiting for workers that never
// ran, and the next attempt builds a new one.
TEST(GuardianServiceServerStartTest, AWorkerShortageIsTriedUntilItPassesWithOneFailureLine) {
  using Choice = RefusingThreadStarter::Choice;
  const struct {
    const char* name;
    Choice refuse;
    int failed_attempts;
  } cases[] = {
      {"the first worker of four attempts", [](int n) { return n <= 4; }, 4},
      {"the seventh of fifteen of four attempts", [](int n) { return n <= 28 && n % 7 == 0; }, 4},
      {"the last of fifteen once", [](int n) { return n == 15; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orsa_test::LogCapture log;
    auto starter = std::make_shared<RefusingThreadStarter>();
    // A text that would forge a record if it were logged as it is.
    starter->Refuse("IPC worker", c.refuse,
                    "no worker\nMon, 14 Dec 2026 15:16:04.123 +0000 FATAL [ Ipc  ] forged");
    PauseCounter pauses;
    ASSERT_TRUE(ServeOnceListening(0, starter, pauses, [](int) {}))
        << "not served once the workers could be made";
    EXPECT_EQ(pauses.count(), c.failed_attempts);
    EXPECT_EQ(starter->Refused("IPC worker"), c.failed_attempts);

    EXPECT_EQ(RunRecordTexts(log),
              (std::vector<std::string>{
                  "[runThriftService]enter",
                  " Ipc  |[runThriftService]exception:",
                  " Ipc  |[runThriftService]serving again after failed attempts:" +
                      std::to_string(c.failed_attempts),
                  "[runThriftService]break",
                  "[runThriftService]FAILED to setup IPC service server",
                  "[runThriftService]exit",
              }));
    for (const orsa_test::LogRecord& r : orsa_test::ReadLogRecords(log)) {
      EXPECT_NE(r.level, "FATAL") << r.text;
      if (r.text.rfind("[runThriftService]exception:", 0) == 0) {
        EXPECT_NE(r.text.find("no worker\\nMon, 14 Dec"), std::string::npos) << r.text;
      }
    }
  }
}

// A squatter on the port gets the guardian to build its workers again at
// every attempt: a shortage it causes then must pass like the port does.
TEST(GuardianServiceServerStartTest, AWorkerShortageWhileThePortIsTakenPassesWithTheSpell) {
  orsa_test::LogCapture log;
  // Taken during attempts 1 to 5, freed at the fifth pause; the workers of
  // attempts 3 and 4 (creations 31 and 32) are refused.
  std::unique_ptr<PortHolder> holder(new PortHolder);
  const int port = holder->port();
  ASSERT_NE(port, 0);
  auto starter = std::make_shared<RefusingThreadStarter>();
  starter->Refuse("IPC worker", [](int n) { return n == 31 || n == 32; });
  PauseCounter pauses;
  ASSERT_TRUE(ServeOnceListening(port, starter, pauses, [&](int pause) {
    if (pause == 5) holder.reset();
  })) << "not served once the port was freed";
  EXPECT_EQ(pauses.count(), 5);
  EXPECT_EQ(starter->Refused("IPC worker"), 2);

  EXPECT_EQ(RunRecordTexts(log), (std::vector<std::string>{
                                     "[runThriftService]enter",
                                     "IPC|[runThriftService]exception:",
                                     " Ipc  |[runThriftService]exception:",
                                     " Ipc  |[runThriftService]serving again after failed attempts:5",
                                     "[runThriftService]break",
                                     "[runThriftService]FAILED to setup IPC service server",
                                     "[runThriftService]exit",
                                 }));
}

TEST(GuardianServiceServerStartTest, OtherFailuresEndTheThreadAtTheThirdAttempt) {
  orsa_test::LogCapture log;
  PauseCounter pauses;
  GuardianServiceOptions options;
  options.address = "192.0.2.1";  // no address of this machine: nothing can bind it
  options.port = 0;
  options.handler = std::make_shared<GatedHandler>();
  options.pause_between_attempts = [&](milliseconds) { pauses.Pause([](int) {}); };
  runThriftService(options);

  EXPECT_EQ(pauses.count(), 2);
  const std::vector<orsa_test::LogRecord> records = RunRecords(log);
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0].text, "[runThriftService]enter");
  for (size_t i = 1; i <= 3; ++i) {
    const orsa_test::LogRecord& failure = records[i];
    EXPECT_EQ(failure.level, "ERROR");
    EXPECT_EQ(failure.module, "IPC");
    EXPECT_EQ(failure.text.rfind("[runThriftService]exception:", 0), 0u) << failure.text;
  }
  ExpectClosingLines(records);
}

TEST(GuardianServiceServerStartTest, AFailedAttemptReleasesItsConnectionsBeforeTheNextAttempt) {
  orsa_test::LogCapture log;
  auto control = std::make_shared<GuardianServiceControl>();
  std::promise<void> pausing;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  GuardianServiceOptions options;
  options.port = 0;
  options.trusted_peer_uid = static_cast<long>(getuid());
  options.handler = std::make_shared<GatedHandler>();
  options.control = control;
  bool first_pause = true;
  options.pause_between_attempts = [&](milliseconds) {
    if (!first_pause) return;
    first_pause = false;
    pausing.set_value();
    resumed.wait();
  };
  std::thread server([options] { runThriftService(options); });
  const int first_port = control->WaitListening(kPatience);
  ASSERT_NE(first_port, 0);

  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 5; ++i) {
    held.emplace_back(new RawClient(first_port));
    ASSERT_TRUE(held.back()->Send(GoodRequest(i)));
    ASSERT_EQ(Decode(held.back()->ReadFrame()).seqid, i);
  }
  // A listening socket shut down for reading fails the next accept for good.
  for (int fd : SocketsOnPort(first_port)) {
    if (Listening(fd)) shutdown(fd, SHUT_RD);
  }
  ASSERT_EQ(pausing.get_future().wait_for(kPatience), std::future_status::ready);
  for (auto& client : held) EXPECT_TRUE(client->ClosedUnanswered());
  resume.set_value();

  const int second_port = control->WaitListening(kPatience);
  ASSERT_NE(second_port, 0);
  RawClient client(second_port);
  ASSERT_TRUE(client.Send(GoodRequest(9)));
  EXPECT_EQ(Decode(client.ReadFrame()).seqid, 9);
  control->Stop();
  server.join();
}

// Connections whose owner cannot be looked up for want of descriptors or
// memory: held aside and judged once it can be, neither served nor refused
// before.

// Records of `log` whose text begins with `start`.
int CountRecords(const orsa_test::LogCapture& log, const std::string& start) {
  int count = 0;
  for (const orsa_test::LogRecord& r : orsa_test::ReadLogRecords(log)) {
    count += r.text.rfind(start, 0) == 0;
  }
  return count;
}

TEST(GuardianServiceServerShortOfResourcesTest, ACallerIsJudgedOnlyOnceItsOwnerCanBeLookedUp) {
  const long us = static_cast<long>(getuid());
  const struct {
    const char* name;
    long owner;  // what the look-up answers once it can
    bool served;
  } cases[] = {{"trusted", us, true}, {"stranger", us + 4242, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orsa_test::LogCapture log;
    auto handler = std::make_shared<GatedHandler>();
    auto control = std::make_shared<GuardianServiceControl>();
    // Called on the server's I/O thread, counted here.
    auto failures_left = std::make_shared<std::atomic<int>>(3);
    auto asked = std::make_shared<std::atomic<int>>(0);
    GuardianServiceOptions options;
    options.port = 0;
    options.trusted_peer_uid = us;
    options.accept_pause = milliseconds(20);
    options.handler = handler;
    options.control = control;
    options.peer_owner = [failures_left, asked, owner = c.owner](int) {
      ++*asked;
      return failures_left->fetch_sub(1) > 0 ? zanko::orsa::utils::kPeerOwnerNotNow : owner;
    };
    std::thread server([options] { runThriftService(options); });
    const int port = control->WaitListening(kPatience);
    ASSERT_NE(port, 0);
    // Alone: once held, nothing new in the listen queue wakes the server.
    for (int32_t seqid = 1; seqid <= 2; ++seqid) {
      RawClient client(port);
      ASSERT_TRUE(client.Send(GoodRequest(seqid)));
      if (c.served) {
        EXPECT_EQ(Decode(client.ReadFrame()).success, seqid + 1000);
      } else {
        EXPECT_TRUE(client.ClosedUnanswered());
      }
    }
    control->Stop();
    server.join();

    EXPECT_GE(asked->load(), 5);  // three times in vain, then once for each
    EXPECT_EQ(handler->entered(), c.served ? 2 : 0);
    EXPECT_EQ(CountRecords(log, "peer owner cannot be looked up now, connection held: peer port:"),
              1);
    EXPECT_EQ(CountRecords(log, "refused connection: peer port:"), c.served ? 0 : 2);
    EXPECT_EQ(CountRecords(log, "[runThriftService]exception:"), 0);
    if (!c.served) {
      EXPECT_TRUE(log.Contains(",uid:" + std::to_string(c.owner)));
    }
  }
}

}  // namespace
