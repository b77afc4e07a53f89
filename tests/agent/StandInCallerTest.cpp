// The stand-in agent's calls of the guardian's service, against a recording
// IGuardianService in this process: what each sub-command sends and prints.
#include <sys/wait.h>

#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TSimpleServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include "IGuardianService.h"
#include "StandInProcess.h"
#include "zanko/orsa/utils/ShellQuote.h"

namespace {

namespace ipc = zanko::orsa::agent::ipc::thrift;

class RecordingGuardian : public ipc::IGuardianServiceIf {
 public:
  int32_t ToReboot(int64_t req_time, int32_t seconds, bool force) override {
    Record("ToReboot " + std::to_string(req_time) + " " + std::to_string(seconds) + " " +
           std::to_string(force));
    // The fixed answers 5, 0 and 2 differ, so the printed number shows which handler answered.
    return 5;
  }
  int32_t OnUserRebootAction(int64_t req_time, bool execute) override {
    Record("OnUserRebootAction " + std::to_string(req_time) + " " + std::to_string(execute));
    return 0;
  }
  int32_t ToInstall(const std::vector<ipc::InstallItem>& packages, bool reboot,
                    int64_t additional) override {
    std::string call = "ToInstall " + std::to_string(reboot) + " " + std::to_string(additional);
    for (const ipc::InstallItem& item : packages) {
      // One bracket per item, as [install_package|appname|flag]; an empty appname shows as "||",
      // as in "[/opt/a.pkg||0]".
      call += " [" + item.install_package + "|" + item.appname + "|" + std::to_string(item.flag) +
              "]";
    }
    Record(call);
    return 2;
  }
  void GetGuardianAppInfo(ipc::AppInfo& info) override {
    Record("GetGuardianAppInfo");
    if (refuse_info_) {
      ipc::IPCException e;
      e.__set_what_code(4);
      e.__set_message("no version file");
      throw e;
    }
    info.__set_app_version("1.0.0.7");
    info.__set_app_language("en");
    info.__set_app_folder("/opt/orsa");
  }

  // This flag is written without the mutex, so it must be set before Serve() starts the server
  // thread, as FailuresHaveTheirOwnExitStatus does.
  void RefuseInfo() { refuse_info_ = true; }
  // Returns a copy under the lock, because the server thread may be appending meanwhile.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  bool refuse_info_ = false;
};

// The server calls preServe() once its socket listens; the fulfilled promise lets Serve() wait for
// that. get_future() may be called only once per promise.
class ListeningSignal : public apache::thrift::server::TServerEventHandler {
 public:
  void preServe() override { listening_.set_value(); }
  std::future<void> Listening() { return listening_.get_future(); }

 private:
  std::promise<void> listening_;
};

class StandInCallerTest : public ::testing::Test {
 protected:
  void Serve() {
    // Port 0 lets the kernel pick a free loopback port. That port is read from the socket only
    // after the server reports it listens.
    auto socket = std::make_shared<apache::thrift::transport::TServerSocket>("127.0.0.1", 0);
    auto signal = std::make_shared<ListeningSignal>();
    server_ = std::make_unique<apache::thrift::server::TSimpleServer>(
        std::make_shared<ipc::IGuardianServiceProcessor>(guardian_), socket,
        std::make_shared<apache::thrift::transport::TFramedTransportFactory>(),
        std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>());
    server_->setServerEventHandler(signal);
    std::future<void> listening = signal->Listening();
    thread_ = std::thread([this] { server_->serve(); });
    // Waits at most 20 s for preServe(); an ASSERT failure here leaves only Serve(), not the test.
    ASSERT_EQ(std::future_status::ready, listening.wait_for(std::chrono::seconds(20)));
    port_ = socket->getPort();
  }
  // serve() blocks until stop(), so stop comes before join. Both steps are guarded, so this also
  // works after a test has stopped and joined by itself, or never served.
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // Runs the stand-in with `args` and --port; its exit status and output.
  int Call(const std::string& args, std::string* output, int port = -1) {
    const std::string command = zanko::orsa::utils::QuoteForShell(orsa_test::StandInAgentPath()) +
                                " " + args + " --port " +
                                std::to_string(port == -1 ? port_ : port) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    output->clear();
    char buffer[512];
    for (std::size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output->append(buffer, n);
    const int status = pclose(pipe);
    // pclose returns a wait status; a signal death becomes -1, as does a failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::shared_ptr<RecordingGuardian> guardian_ = std::make_shared<RecordingGuardian>();
  std::unique_ptr<apache::thrift::server::TSimpleServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// --appname and --remove apply to every package that follows; with --remove each item is expected
// to carry flag 16.
TEST_F(StandInCallerTest, EachSubCommandSendsItsArgumentsAndPrintsTheAnswer) {
  Serve();
  const struct {
    std::string args;
    std::string call;
    std::string printed;
  } cases[] = {
      {"ToReboot 1700000000123 30 1", "ToReboot 1700000000123 30 1", "5\n"},
      {"OnUserRebootAction -4 false", "OnUserRebootAction -4 0", "0\n"},
      {"ToInstall /opt/a.pkg", "ToInstall 0 0 [/opt/a.pkg||0]", "2\n"},
      {"ToInstall --reboot --additional 9 --appname orsaagent --remove '/p 1' /p2",
       "ToInstall 1 9 [/p 1|orsaagent|16] [/p2|orsaagent|16]", "2\n"},
      {"GetGuardianAppInfo", "GetGuardianAppInfo",
       "app_version:1.0.0.7\napp_language:en\napp_folder:/opt/orsa\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string output;
    EXPECT_EQ(0, Call(c.args, &output));
    EXPECT_EQ(c.printed, output);
    ASSERT_FALSE(guardian_->Calls().empty());
    // Calls() accumulates over all cases, so only the newest entry belongs to the current case.
    EXPECT_EQ(c.call, guardian_->Calls().back());
  }
}

// RefuseInfo() comes before Serve(), so the flag is set before the server thread exists.
TEST_F(StandInCallerTest, FailuresHaveTheirOwnExitStatus) {
  guardian_->RefuseInfo();
  Serve();
  std::string output;
  EXPECT_EQ(1, Call("GetGuardianAppInfo", &output));
  EXPECT_EQ("IPCException what:4 message:no version file\n", output);
  for (const char* bad : {"ToReboot 1 2", "ToReboot x 2 0", "ToReboot 1 2 maybe", "ToInstall",
                          "ToInstall --bogus /p", "GetGuardianAppInfo extra", "Nonsense"}) {
    EXPECT_EQ(64, Call(bad, &output)) << bad;
  }
  // Only the first call was recorded: every usage error (64) ends before any connection to the
  // guardian.
  EXPECT_EQ((std::vector<std::string>{"GetGuardianAppInfo"}), guardian_->Calls());
  server_->stop();
  thread_.join();
  EXPECT_EQ(2, Call("ToReboot 1 2 0", &output));
}

}  // namespace
