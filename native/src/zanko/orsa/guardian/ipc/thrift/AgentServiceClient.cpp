#include "zanko/orsa/guardian/ipc/thrift/AgentServiceClient.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "zanko/orsa/guardian/ipc/thrift/BoundedBinaryProtocol.h"
#include "zanko/orsa/utils/LogModules.h"
#include "zanko/orsa/utils/PeerOwner.h"
#include "zanko/utils/LogEscape.h"
#include "zanko/utils/Logger.h"

namespace zanko {
namespace orsa {
namespace agent {
namespace ipc {
namespace thrift {

using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;
using zanko::utils::EscapeForLog;
using zanko::utils::Logger;

namespace {
const char* const kModule = zanko::orsa::utils::kIpcModule;

// The library's socket opens its connection without close-on-exec, and a
// child that another thread forks meanwhile (a package, an init script)
// would keep the connection to the agent. The same connection otherwise:
// no connect time-out, the options set on the socket applied before it
// connects.
class CloseOnExecSocket : public TSocket {
 public:
  using TSocket::TSocket;

  void open() override {
    if (isOpen()) return;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    const std::string port = std::to_string(port_);
    addrinfo* found = nullptr;
    int resolved = getaddrinfo(host_.c_str(), port.c_str(), &hints, &found);
    if (resolved == EAI_NODATA || resolved == EAI_NONAME) {
      // A loopback-only machine has no configured address to go by.
      hints.ai_flags = 0;
      resolved = getaddrinfo(host_.c_str(), port.c_str(), &hints, &found);
    }
    if (resolved != 0) {
      throw TTransportException(TTransportException::NOT_OPEN,
                                "Could not resolve host for client socket.");
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
    int error = 0;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      socket_ = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (socket_ < 0) {
        error = errno;
        continue;
      }
      if (sendTimeout_ > 0) setSendTimeout(sendTimeout_);
      if (recvTimeout_ > 0) setRecvTimeout(recvTimeout_);
      if (keepAlive_) setKeepAlive(keepAlive_);
      setLinger(lingerOn_, lingerVal_);
      setNoDelay(noDelay_);
      if (::connect(socket_, a->ai_addr, a->ai_addrlen) == 0) {
        setCachedAddress(a->ai_addr, a->ai_addrlen);
        return;
      }
      error = errno;
      close();
    }
    throw TTransportException(TTransportException::NOT_OPEN, "connect() failed", error);
  }
};

// Bytes left in the framed transport's read buffer belong to a reply that
// could not be decoded; the next connection must not start with them.
void DiscardUnreadFrame(apache::thrift::transport::TTransport* transport) {
  auto* framed = dynamic_cast<TFramedTransport*>(transport);
  if (framed == nullptr) return;
  uint32_t left = 0;
  if (framed->borrow(nullptr, &left) != nullptr && left > 0) framed->consume(left);
}
}  // namespace

const char AgentServiceClient::kDefaultHost[] = "127.0.0.1";

AgentServiceClient& AgentServiceClient::GetInstance() {
  static AgentServiceClient instnce;
  return instnce;
}

AgentServiceClient::AgentServiceClient(const std::string& host, int port,
                                       std::chrono::milliseconds receive_timeout,
                                       long expected_owner_uid,
                                       zanko::orsa::utils::PeerOwnerFunction listener_owner)
    : env_ready_(false),
      agentservice_client_socket_(std::make_shared<CloseOnExecSocket>(host, port)),
      agentservice_client_transport_(
          std::make_shared<TFramedTransport>(agentservice_client_socket_)),
      // The binary protocol, bounded: a reply cannot make the client allocate
      // more than its frame holds.
      agentservice_client_protocol_(zanko::orsa::guardian::ipc::BoundedBinaryProtocolFactory()
                                        .getProtocol(agentservice_client_transport_)),
      agentservice_client_(std::make_shared<IAgentServiceClient>(agentservice_client_protocol_)),
      receive_timeout_ms_(static_cast<int>(receive_timeout.count())),
      expected_owner_uid_(expected_owner_uid),
      listener_owner_(listener_owner ? std::move(listener_owner)
                                     : zanko::orsa::utils::PeerOwnerLookupFunction()) {
  SetupIPCClientEnv();
}

AgentServiceClient::~AgentServiceClient() {
  LeaveIPCClientEnv();
}

int AgentServiceClient::SetupIPCClientEnv() {
  std::lock_guard<std::mutex> lock(mutex_);
  ZLOG(Logger::INFO, kModule, "enter");
  try {
    if (!env_ready_) {
      if (!agentservice_client_transport_->isOpen()) {
        ZLOG(Logger::INFO, kModule, "agentservice_client_transport_->open()");
        agentservice_client_transport_->open();
      }
      const long owner = listener_owner_(agentservice_client_socket_->getSocketFD());
      if (owner == zanko::orsa::utils::kPeerOwnerNotNow) {
        // Not a stranger: the next query asks again.
        ZLOG(Logger::ERROR, kModule, "agent listener's owner cannot be looked up now");
        agentservice_client_transport_->close();
        return -1;
      }
      if (owner != expected_owner_uid_) {
        ZLOG(Logger::ERROR, kModule,
             "agent listener not trusted, owner uid:" << owner << " expected:"
                                                      << expected_owner_uid_);
        agentservice_client_transport_->close();
        return -1;
      }
      ZLOG(Logger::INFO, kModule, "agentservice_client_socket_->setRecvTimeout()");
      agentservice_client_socket_->setRecvTimeout(receive_timeout_ms_);
      ZLOG(Logger::INFO, kModule, "agentservice_client_socket_->setLinger()");
      agentservice_client_socket_->setLinger(true, 0);
      env_ready_ = true;
    }
  } catch (const TTransportException& e) {
    ZLOG(Logger::ERROR, kModule, "TTransportException:" << EscapeForLog(e.what()));
    return -1;
  } catch (const std::exception& e) {
    ZLOG(Logger::ERROR, kModule, "exception:" << EscapeForLog(e.what()));
    return -1;
  }
  ZLOG(Logger::INFO, kModule, "exit");
  return 0;
}

bool AgentServiceClient::IsGoodIPCClientEnv() {
  std::lock_guard<std::mutex> lock(mutex_);
  return env_ready_ && agentservice_client_transport_->isOpen();
}

int AgentServiceClient::LeaveIPCClientEnv() {
  std::lock_guard<std::mutex> lock(mutex_);
  ZLOG(Logger::INFO, kModule, "enter");
  try {
    if (env_ready_) {
      // Cleared first: a connection whose close failed is not set up either.
      env_ready_ = false;
      DiscardUnreadFrame(agentservice_client_transport_.get());
      ZLOG(Logger::INFO, kModule, "agentservice_client_transport_->close()");
      agentservice_client_transport_->close();
    }
  } catch (const std::exception& e) {
    ZLOG(Logger::ERROR, kModule, "exception:" << EscapeForLog(e.what()));
    return -1;
  }
  ZLOG(Logger::INFO, kModule, "exit");
  return 0;
}

int AgentServiceClient::AliveQuery(std::string& answer) {
  // A failed set-up is not checked here: the call below then fails at once
  // on the closed transport and is handled like any failed call.
  if (!IsGoodIPCClientEnv()) SetupIPCClientEnv();
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    agentservice_client_->aliveQuery(answer);
    return 0;
  } catch (const IPCException& e) {
    // The reply was read to its end: the connection stays usable.
    ZLOG(Logger::ERROR, kModule, "IPCException:" << EscapeForLog(e.message));
    return -1;
  } catch (const std::exception& e) {
    ZLOG(Logger::ERROR, kModule, "Exception:" << EscapeForLog(e.what()));
  }
  LeaveIPCClientEnv();
  return -1;
}

}  // namespace thrift
}  // namespace ipc
}  // namespace agent
}  // namespace orsa
}  // namespace zanko
