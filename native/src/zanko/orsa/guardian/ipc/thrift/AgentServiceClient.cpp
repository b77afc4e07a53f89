#include "zanko/orsa/guardian/ipc/thrift/AgentServiceClient.h"

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "zanko/orsa/guardian/ipc/thrift/BoundedBinaryProtocol.h"
#include "zanko/orsa/guardian/ipc/thrift/CloseOnExec.h"
#include "zanko/orsa/utils/LogModules.h"
#include "zanko/orsa/utils/PeerOwner.h"
#include "zanko/utils/Logger.h"

namespace zanko {
namespace orsa {
namespace agent {
namespace ipc {
namespace thrift {

using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;
using zanko::utils::Logger;

namespace {
const char* const kModule = zanko::orsa::utils::kIpcModule;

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
                                       long expected_owner_uid)
    : env_ready_(false),
      agentservice_client_socket_(std::make_shared<TSocket>(host, port)),
      agentservice_client_transport_(
          std::make_shared<TFramedTransport>(agentservice_client_socket_)),
      // The binary protocol, bounded: a reply cannot make the client allocate
      // more than its frame holds.
      agentservice_client_protocol_(zanko::orsa::guardian::ipc::BoundedBinaryProtocolFactory()
                                        .getProtocol(agentservice_client_transport_)),
      agentservice_client_(std::make_shared<IAgentServiceClient>(agentservice_client_protocol_)),
      receive_timeout_ms_(static_cast<int>(receive_timeout.count())),
      expected_owner_uid_(expected_owner_uid) {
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
        zanko::orsa::guardian::ipc::CloseOnExec(agentservice_client_socket_->getSocketFD());
      }
      const long owner =
          zanko::orsa::utils::PeerSocketOwnerUid(agentservice_client_socket_->getSocketFD());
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
    ZLOG(Logger::ERROR, kModule, "TTransportException:" << e.what());
    return -1;
  } catch (const std::exception& e) {
    ZLOG(Logger::ERROR, kModule, "exception:" << e.what());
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
    ZLOG(Logger::ERROR, kModule, "exception:" << e.what());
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
    ZLOG(Logger::ERROR, kModule, "IPCException:" << e.message);
    return -1;
  } catch (const std::exception& e) {
    ZLOG(Logger::ERROR, kModule, "Exception:" << e.what());
  }
  LeaveIPCClientEnv();
  return -1;
}

}  // namespace thrift
}  // namespace ipc
}  // namespace agent
}  // namespace orsa
}  // namespace zanko
