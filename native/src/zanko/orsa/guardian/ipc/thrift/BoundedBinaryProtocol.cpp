#include "zanko/orsa/guardian/ipc/thrift/BoundedBinaryProtocol.h"

#include <cstdint>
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

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolDecorator;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TBufferBase;
using apache::thrift::transport::TTransport;

// The fewest bytes one value of a type takes in the binary protocol; 1 for
// a struct (its stop byte) and for the types that hold no value.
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

[[noreturn]] void Refuse(const char* what) {
  throw TProtocolException(TProtocolException::SIZE_LIMIT, what);
}

// A type byte as Thrift's enum. Thrift's reader casts the byte first and
// looks at it afterwards, which is undefined for a byte beyond the enum's
// range; here a byte that names no type is refused before the cast, the way
// Thrift refuses an unknown type a moment later (a field type when the field
// is skipped, an element type when the container's size is checked).
TType TypeOf(std::int8_t byte, TProtocolException::TProtocolExceptionType error,
             const char* what) {
  if (byte < apache::thrift::protocol::T_STOP || byte > apache::thrift::protocol::T_UTF16) {
    throw TProtocolException(error, what);
  }
  return static_cast<TType>(byte);
}

TType FieldTypeOf(std::int8_t byte) {
  return TypeOf(byte, TProtocolException::INVALID_DATA, "invalid TType");
}

TType ElementTypeOf(std::int8_t byte) {
  return TypeOf(byte, TProtocolException::UNKNOWN, "unrecognized type code");
}

// A list's element type, which only a skip looks at: a byte that names no
// type is passed on as T_STOP, which a skip refuses as it refuses any type it
// does not know.
TType ListElementTypeOf(std::int8_t byte) {
  return byte >= apache::thrift::protocol::T_STOP && byte <= apache::thrift::protocol::T_UTF16
             ? static_cast<TType>(byte)
             : apache::thrift::protocol::T_STOP;
}

// TMessageType's values fit in three bits, so the enum holds 0 to 7. A byte
// beyond that is passed on as 0, no message type either: the processor
// refuses it as an invalid type and the client reads it over, as they do
// with 0 and 5 to 7.
TMessageType MessageTypeOf(std::int32_t value) {
  return static_cast<TMessageType>(value >= 0 && value <= 7 ? value : 0);
}

// Reads what TBinaryProtocol reads, with its default settings, except that
// a size is checked against the bytes the buffer holds before anything is
// allocated for it, and a type byte before it becomes an enum. Only the
// readers that see a size or a type byte are replaced; everything else goes
// to the inner protocol.
class BoundedBinaryProtocol : public TProtocolDecorator {
 public:
  BoundedBinaryProtocol(std::shared_ptr<TProtocol> inner, std::shared_ptr<TBufferBase> buffer)
      : TProtocolDecorator(inner), inner_(std::move(inner)), buffer_(std::move(buffer)) {}

  std::uint32_t readMessageBegin_virt(std::string& name, TMessageType& type,
                                      std::int32_t& seqid) override {
    std::int32_t first = 0;
    std::uint32_t n = inner_->readI32(first);
    std::int32_t type_value = 0;
    if (first < 0) {
      if ((first & TBinaryProtocol::VERSION_MASK) != TBinaryProtocol::VERSION_1) {
        throw TProtocolException(TProtocolException::BAD_VERSION, "Bad version identifier");
      }
      type_value = first & 0xff;
      n += ReadSized(name, "method name longer than the message");
    } else {
      // An old-style header, without the version: the name's length comes
      // first, the type after the name.
      n += ReadBody(name, first, "method name longer than the message");
      std::int8_t byte = 0;
      n += inner_->readByte(byte);
      type_value = byte;
    }
    n += inner_->readI32(seqid);
    type = MessageTypeOf(type_value);
    return n;
  }

  std::uint32_t readFieldBegin_virt(std::string& name, TType& type, std::int16_t& id) override {
    (void)name;
    std::int8_t byte = 0;
    std::uint32_t n = inner_->readByte(byte);
    type = FieldTypeOf(byte);
    if (type == apache::thrift::protocol::T_STOP) {
      id = 0;
      return n;
    }
    return n + inner_->readI16(id);
  }

  // The generated readers read each element of a list as the type the
  // interface declares (every element of `packages` as an InstallItem
  // struct), whatever the header names; so the header's type is taken as it
  // comes, and the count is bounded by the smallest element any reader can
  // take, a struct's stop byte.
  std::uint32_t readListBegin_virt(TType& type, std::uint32_t& size) override {
    return ReadSequenceBegin(type, size, /*any_element_type=*/true);
  }

  std::uint32_t readSetBegin_virt(TType& type, std::uint32_t& size) override {
    return ReadSequenceBegin(type, size);
  }

  std::uint32_t readMapBegin_virt(TType& key, TType& value, std::uint32_t& size) override {
    std::int8_t key_byte = 0;
    std::int8_t value_byte = 0;
    std::int32_t count = 0;
    std::uint32_t n = inner_->readByte(key_byte);
    n += inner_->readByte(value_byte);
    n += inner_->readI32(count);
    if (count < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
    key = ElementTypeOf(key_byte);
    value = ElementTypeOf(value_byte);
    CheckElements(count, MinEncodedSize(key) + MinEncodedSize(value),
                  inner_->getMinSerializedSize(key) + inner_->getMinSerializedSize(value));
    size = static_cast<std::uint32_t>(count);
    return n;
  }

  std::uint32_t readString_virt(std::string& str) override {
    return ReadSized(str, "string longer than the message");
  }

  std::uint32_t readBinary_virt(std::string& str) override {
    return ReadSized(str, "string longer than the message");
  }

 private:
  // true when the buffer holds at least `bytes` more; also when that cannot
  // be known (no buffer), so that only the element limit applies there.
  bool Holds(std::uint64_t bytes) const {
    if (!buffer_ || bytes == 0) return true;
    if (bytes > UINT32_MAX) return false;
    std::uint32_t wanted = static_cast<std::uint32_t>(bytes);
    return buffer_->borrow(nullptr, &wanted) != nullptr;
  }

  // `any_element_type`: the header's element type is taken as it comes, and
  // the count is bounded by a struct's smallest encoding (see
  // readListBegin_virt).
  std::uint32_t ReadSequenceBegin(TType& type, std::uint32_t& size,
                                  bool any_element_type = false) {
    std::int8_t byte = 0;
    std::int32_t count = 0;
    std::uint32_t n = inner_->readByte(byte);
    n += inner_->readI32(count);
    if (count < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
    type = any_element_type ? ListElementTypeOf(byte) : ElementTypeOf(byte);
    const TType read_as = any_element_type ? apache::thrift::protocol::T_STRUCT : type;
    CheckElements(count, MinEncodedSize(read_as), inner_->getMinSerializedSize(read_as));
    size = static_cast<std::uint32_t>(count);
    return n;
  }

  // `each`: our lower bound of one element's bytes; `library_each`: the
  // library's (which throws for a type no container may hold), kept for its
  // message-size check.
  void CheckElements(std::int32_t count, std::uint64_t each, int library_each) {
    if (static_cast<std::uint32_t>(count) > BoundedBinaryProtocolFactory::kMaxElements) {
      Refuse("too many elements");
    }
    if (!Holds(static_cast<std::uint64_t>(count) * each)) {
      Refuse("more elements than the message holds");
    }
    ptrans_->checkReadBytesAvailable(static_cast<long>(count) * library_each);
  }

  // A length, then that many bytes.
  std::uint32_t ReadSized(std::string& str, const char* what) {
    std::int32_t length = 0;
    const std::uint32_t n = inner_->readI32(length);
    return n + ReadBody(str, length, what);
  }

  std::uint32_t ReadBody(std::string& str, std::int32_t length, const char* what) {
    if (length < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
    if (!Holds(static_cast<std::uint64_t>(length))) Refuse(what);
    if (length == 0) {
      str.clear();
      return 0;
    }
    str.resize(static_cast<std::size_t>(length));
    ptrans_->readAll(reinterpret_cast<std::uint8_t*>(&str[0]),
                            static_cast<std::uint32_t>(length));
    return static_cast<std::uint32_t>(length);
  }

  const std::shared_ptr<TProtocol> inner_;
  const std::shared_ptr<TBufferBase> buffer_;
};

}  // namespace

const std::uint32_t BoundedBinaryProtocolFactory::kMaxElements;

std::shared_ptr<TProtocol> BoundedBinaryProtocolFactory::getProtocol(
    std::shared_ptr<TTransport> transport) {
  std::shared_ptr<TBufferBase> buffer = std::dynamic_pointer_cast<TBufferBase>(transport);
  auto inner = std::make_shared<TBinaryProtocol>(transport);
  return std::make_shared<BoundedBinaryProtocol>(inner, buffer);
}

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
