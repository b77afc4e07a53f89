// The agent client's reply reader on arbitrary bytes from the agent: the
// generated receive operation of one IAgentService method reads them through
// the transport and protocol stack the guardian's client uses (framed
// transport, bounded binary protocol), with a memory buffer in place of the
// socket.
//
// Input: the first byte picks the method (its low 7 bits, modulo 12) and, with
// its high bit set, takes the rest as the socket's byte stream, frames and
// all; with the high bit clear the rest is sent as one frame, so that the
// fuzzer need not keep a frame's length right.
//
// Allowed outcomes: a result, or a Thrift exception (IPCException,
// TApplicationException, a transport or protocol exception); anything else
// (another exception, a sanitizer report, a huge allocation, a hang) is a
// fault.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <thrift/Thrift.h>
#include <thrift/transport/TBufferTransports.h>

#include "IAgentService.h"
#include "zanko/orsa/guardian/ipc/thrift/BoundedBinaryProtocol.h"

namespace {

namespace wire = zanko::orsa::agent::ipc::thrift;
using apache::thrift::TException;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TMemoryBuffer;
using zanko::orsa::guardian::ipc::BoundedBinaryProtocolFactory;

const int kMethods = 12;

void Receive(wire::IAgentServiceClient& client, int method) {
  std::string text;
  wire::ServerInfoConfig server_info;
  wire::ProxyConfig proxy;
  wire::OrsaAgentData agent_data;
  wire::SysInfo sys_info;
  switch (method) {
    case 0: client.recv_aliveQuery(text); break;
    case 1: client.recv_setServerInfoConfig(); break;
    case 2: client.recv_getServerInfoConfig(server_info); break;
    case 3: client.recv_setProxyConfig(); break;
    case 4: client.recv_getProxyConfig(proxy); break;
    case 5: client.recv_testConnect(); break;
    case 6: client.recv_checkPassword(); break;
    case 7: client.recv_needPassword(); break;
    case 8: client.recv_exportLog(); break;
    case 9: client.recv_getOrsaAgentData(agent_data); break;
    case 10: client.recv_getSysInfo(sys_info); break;
    default: client.recv_verifyProtectPassword(); break;
  }
}

std::vector<std::uint8_t> Frame(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + size);
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<std::uint8_t>((size >> shift) & 0xff));
  }
  frame.insert(frame.end(), data, data + size);
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int method = (data[0] & 0x7f) % kMethods;
  const bool raw = (data[0] & 0x80) != 0;
  // An exact-size copy, so that reading past the end is caught.
  std::vector<std::uint8_t> stream = raw ? std::vector<std::uint8_t>(data + 1, data + size)
                                         : Frame(data + 1, size - 1);

  auto socket = std::make_shared<TMemoryBuffer>(stream.data(),
                                                static_cast<std::uint32_t>(stream.size()),
                                                TMemoryBuffer::OBSERVE);
  auto transport = std::make_shared<TFramedTransport>(socket);
  wire::IAgentServiceClient client(BoundedBinaryProtocolFactory().getProtocol(transport));
  try {
    Receive(client, method);
  } catch (const TException&) {
  }
  return 0;
}
