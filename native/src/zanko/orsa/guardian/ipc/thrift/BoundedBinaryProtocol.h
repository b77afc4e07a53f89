#ifndef ZANKO_ORSA_GUARDIAN_IPC_THRIFT_BOUNDEDBINARYPROTOCOL_H
#define ZANKO_ORSA_GUARDIAN_IPC_THRIFT_BOUNDEDBINARYPROTOCOL_H

#include <cstdint>
#include <memory>

#include <thrift/protocol/TProtocol.h>

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

// Thrift's binary protocol with the library's default settings, except that
// a message cannot make the reader allocate for data it does not hold. The
// generated readers size a list by the count in its header before reading any
// element, and the library reads a string by first sizing it to its announced
// length; so a few bytes could ask for gigabytes. Here a string, list, set or
// map whose announced size cannot fit in the bytes left in the buffer, or a
// container of more than kMaxElements elements, fails the read with
// TProtocolException SIZE_LIMIT before anything is allocated for it; a list
// counts at least one byte per element, whatever element type its header
// names, since the generated readers read its elements as the declared type.
// A type byte that Thrift's enums cannot hold is refused (or, in a message
// header or a list header, read as no type) before the library would cast it.
//
// The bytes left are known when the transport is a buffer: the TMemoryBuffer
// holding the whole request, as the non-blocking server hands it over, or a
// framed transport, whose buffer holds the current frame (one message). Over
// any other transport only the element limit applies.
class BoundedBinaryProtocolFactory : public apache::thrift::protocol::TProtocolFactory {
 public:
  // Each element of a list of structs becomes an object of a few hundred
  // bytes, however small its encoding; this bounds the memory one request
  // can claim that way. The agent sends a handful of packages.
  static const std::uint32_t kMaxElements = 65536;

  std::shared_ptr<apache::thrift::protocol::TProtocol> getProtocol(
      std::shared_ptr<apache::thrift::transport::TTransport> transport) override;
};

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_IPC_THRIFT_BOUNDEDBINARYPROTOCOL_H
