#include "zanko/orsa/guardian/ipc/thrift/BoundedBinaryProtocol.h"

#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolDecorator.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

namespace {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolDecorator;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;

// The fewest bytes one value of a type takes in the binary protocol; 1 for
// a type the reader will refuse anyway, and for a struct (its stop byte),
// since the generated readers read every list element as a struct.
std::uint64_t MinEncodedSize(TType type) {
  switch (type) {
    case apache::thrift::protocol::T_I16: return 2;
    case apache::thrift::protocol::T_I32: return 4;
    case apache::thrift::protocol::T_I64:
    case apache::thrift::protocol::T_DOUBLE: return 8;
    case apache::thrift::protocol::T_STRING: return 4;
    case apache::thrift::protocol::T_LIST:
    case apache::thrift::protocol::T_SET: return 5;
    case apache::thrift::protocol::T_MAP: return 6;
    default: return 1;
  }
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

[[noreturn]] void Refuse(const char* what) {
  throw TProtocolException(TProtocolException::SIZE_LIMIT, what);
}

class BoundedBinaryProtocol : public TProtocolDecorator {
 public:
  BoundedBinaryProtocol(std::shared_ptr<TProtocol> inner, std::shared_ptr<TMemoryBuffer> buffer)
      : TProtocolDecorator(std::move(inner)), buffer_(std::move(buffer)) {}

  std::uint32_t readMessageBegin_virt(std::string& name, TMessageType& type,
                                      std::int32_t& seqid) override {
    // A versioned header holds the name's length after the version word; an
    // old-style one begins with it.
    const std::uint8_t* head = Peek(8);
    if (head != nullptr) {
      const std::int32_t first = static_cast<std::int32_t>(BigEndian32(head));
      const std::int32_t length =
          first < 0 ? static_cast<std::int32_t>(BigEndian32(head + 4)) : first;
      CheckFits(length, first < 0 ? 8 : 4, "message name longer than the request");
    }
    return TProtocolDecorator::readMessageBegin_virt(name, type, seqid);
  }

  std::uint32_t readString_virt(std::string& str) override {
    CheckStringFits();
    return TProtocolDecorator::readString_virt(str);
  }

  std::uint32_t readBinary_virt(std::string& str) override {
    CheckStringFits();
    return TProtocolDecorator::readBinary_virt(str);
  }

  std::uint32_t readListBegin_virt(TType& type, std::uint32_t& size) override {
    const std::uint32_t n = TProtocolDecorator::readListBegin_virt(type, size);
    CheckElements(size, MinEncodedSize(type));
    return n;
  }

  std::uint32_t readSetBegin_virt(TType& type, std::uint32_t& size) override {
    const std::uint32_t n = TProtocolDecorator::readSetBegin_virt(type, size);
    CheckElements(size, MinEncodedSize(type));
    return n;
  }

  std::uint32_t readMapBegin_virt(TType& key, TType& value, std::uint32_t& size) override {
    const std::uint32_t n = TProtocolDecorator::readMapBegin_virt(key, value, size);
    CheckElements(size, MinEncodedSize(key) + MinEncodedSize(value));
    return n;
  }

 private:
  // The next `length` bytes without consuming them; nullptr when fewer are
  // left (the inner read then fails on its own) or the transport is not a
  // memory buffer.
  const std::uint8_t* Peek(std::uint32_t length) {
    if (!buffer_) return nullptr;
    std::uint32_t got = length;
    return buffer_->borrow(nullptr, &got);
  }

  std::uint64_t BytesLeft() const { return buffer_->available_read(); }

  void CheckFits(std::int32_t length, std::uint32_t header, const char* what) {
    // A negative length is the inner protocol's to refuse.
    if (length > 0 && std::uint64_t(length) + header > BytesLeft()) Refuse(what);
  }

  void CheckStringFits() {
    const std::uint8_t* head = Peek(4);
    if (head != nullptr) {
      CheckFits(static_cast<std::int32_t>(BigEndian32(head)), 4, "string longer than the request");
    }
  }

  void CheckElements(std::uint32_t count, std::uint64_t each) {
    if (count > BoundedBinaryProtocolFactory::kMaxElements) Refuse("too many elements");
    if (buffer_ && count * each > BytesLeft()) Refuse("more elements than the request holds");
  }

  const std::shared_ptr<TMemoryBuffer> buffer_;
};

}  // namespace

const std::uint32_t BoundedBinaryProtocolFactory::kMaxElements;

std::shared_ptr<TProtocol> BoundedBinaryProtocolFactory::getProtocol(
    std::shared_ptr<TTransport> transport) {
  std::shared_ptr<TMemoryBuffer> buffer = std::dynamic_pointer_cast<TMemoryBuffer>(transport);
  auto inner = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport);
  return std::make_shared<BoundedBinaryProtocol>(inner, buffer);
}

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
