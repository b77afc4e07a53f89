// The server half of the stand-in agent: IAgentService on 127.0.0.1, framed
// transport, binary protocol, one thread per connection.
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include "IAgentService.h"
#include "StandIn.h"
#include "zanko/orsa/guardian/ipc/thrift/AliveToken.h"

namespace orsa_standin {
namespace {

namespace ipc = zanko::orsa::agent::ipc::thrift;
using apache::thrift::protocol::TProtocol;

// Builds the service's declared exception, which reaches the client as an IPCException and not as
// a failed call: what 3 for a busy aliveQuery, 1 for exportLog.
ipc::IPCException MakeIpcException(int what, const std::string& message) {
  ipc::IPCException e;
  e.__set_what_code(what);
  e.__set_message(message);
  return e;
}

// Answers aliveQuery as the options' mode selects; every other method gives a fixed answer, and
// only exportLog fails.
class AgentHandler : public ipc::IAgentServiceIf {
 public:
  explicit AgentHandler(const ServeOptions& options) : options_(options) {}

  // AgentProcessor stops aliveQuery in the kSilent and kClose modes before it gets here, so in
  // practice the default branch serves kToken.
  void aliveQuery(std::string& answer) override {
    switch (options_.mode) {
      case AliveMode::kAnswer:
        answer = options_.answer;
        return;
      case AliveMode::kIpcException:
        throw MakeIpcException(3, MessageOr("agent busy"));
      case AliveMode::kAppException:
        // Not declared by the service, so the generated processor reports it to the client as an
        // application exception carrying this message.
        throw std::runtime_error(MessageOr("agent cannot answer now"));
      default:
        answer = ipc::kAliveToken;
        return;
    }
  }
  // An empty --message leaves each exception with its own text, e.g. "agent busy" for
  // kIpcException.
  std::string MessageOr(const char* own) const {
    return options_.message.empty() ? own : options_.message;
  }

  int32_t setServerInfoConfig(const ipc::ServerInfoConfig&, const std::string&) override {
    return 0;
  }
  void getServerInfoConfig(ipc::ServerInfoConfig& config) override {
    config.__set_server_addr("127.0.0.1");
    config.__set_server_name("stand-in");
  }
  int32_t setProxyConfig(const ipc::ProxyConfig&, const std::string&) override { return 0; }
  void getProxyConfig(ipc::ProxyConfig& config) override { config.__set_proxy_type(0); }
  int32_t testConnect(const ipc::ServerInfoConfig&) override { return 0; }
  int32_t checkPassword(const std::string&) override { return 0; }
  int32_t needPassword() override { return 0; }
  int32_t exportLog(const std::string&) override {
    throw MakeIpcException(1, "exportLog is not supported by the stand-in agent");
  }
  void getOrsaAgentData(ipc::OrsaAgentData& data) override { data.__set_ws_result(0); }
  void getSysInfo(ipc::SysInfo& info) override {
    // The buffer is zeroed and one byte is held back, so a truncated host name still ends in a
    // terminator; on failure the device name stays unset.
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) == 0) info.__set_device_name(host);
  }
  int32_t verifyProtectPassword() override { return 0; }

 private:
  const ServeOptions options_;
};

// The behaviours that no handler can produce: never answering, and closing
// the connection once the request has been read.
class AgentProcessor : public ipc::IAgentServiceProcessor {
 public:
  AgentProcessor(std::shared_ptr<ipc::IAgentServiceIf> handler, AliveMode mode)
      : ipc::IAgentServiceProcessor(std::move(handler)), mode_(mode) {}

 protected:
  // The argument struct, message end and read end are consumed as the generated code would, so the
  // request is fully read before the connection is dropped. In kSilent mode the temporary promise
  // lives until the end of its statement and is never set, so the wait blocks that connection's
  // thread for good; other connections keep their own threads.
  bool dispatchCall(TProtocol* in, TProtocol* out, const std::string& name, int32_t seqid,
                    void* context) override {
    if (name == "aliveQuery" && (mode_ == AliveMode::kSilent || mode_ == AliveMode::kClose)) {
      in->skip(apache::thrift::protocol::T_STRUCT);
      in->readMessageEnd();
      in->getTransport()->readEnd();
      if (mode_ == AliveMode::kSilent) std::promise<void>().get_future().wait();
      return false;  // the server closes the connection
    }
    return ipc::IAgentServiceProcessor::dispatchCall(in, out, name, seqid, context);
  }

 private:
  const AliveMode mode_;
};

class ReadyAnnouncer : public apache::thrift::server::TServerEventHandler {
 public:
  ReadyAnnouncer(std::shared_ptr<apache::thrift::transport::TServerSocket> socket,
                 std::string pid_file)
      : socket_(std::move(socket)), pid_file_(std::move(pid_file)) {}

  // Runs once the socket listens: whoever waits for the agent may go on.
  void preServe() override {
    if (!pid_file_.empty()) {
      // Writing to a side file and renaming it means a reader of the pid file sees either no file
      // or a whole pid. A failure is only reported on standard error, and serving goes on.
      const std::string temporary = pid_file_ + ".new";
      FILE* f = std::fopen(temporary.c_str(), "w");
      if (f == nullptr || std::fprintf(f, "%d\n", static_cast<int>(getpid())) < 0 ||
          std::fclose(f) != 0 || std::rename(temporary.c_str(), pid_file_.c_str()) != 0) {
        std::perror(pid_file_.c_str());
      }
    }
    // The tests find the agent's port by looking for this exact prefix in its log, which matters
    // when port 0 lets the system choose.
    std::printf("listening on 127.0.0.1:%d\n", socket_->getPort());
    // Flushed at once because standard output redirected to a log file is fully buffered.
    std::fflush(stdout);
  }

 private:
  std::shared_ptr<apache::thrift::transport::TServerSocket> socket_;
  const std::string pid_file_;
};

}  // namespace

// Framed transport and binary protocol must match what the guardian's client uses, or no call
// decodes.
int Serve(const ServeOptions& options) {
  auto handler = std::make_shared<AgentHandler>(options);
  auto processor = std::make_shared<AgentProcessor>(handler, options.mode);
  auto socket = std::make_shared<apache::thrift::transport::TServerSocket>("127.0.0.1", options.port);
  apache::thrift::server::TThreadedServer server(
      processor, socket, std::make_shared<apache::thrift::transport::TFramedTransportFactory>(),
      std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>());
  // Set before serve() so that preServe runs once the socket listens.
  server.setServerEventHandler(std::make_shared<ReadyAnnouncer>(socket, options.pid_file));
  try {
    // Blocks until the process is killed; a failure to listen, such as a port already taken,
    // throws and ends with status 1.
    server.serve();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Vantrel_agent: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace orsa_standin
