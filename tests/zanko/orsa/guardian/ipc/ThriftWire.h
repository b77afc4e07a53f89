#ifndef ORSA_TESTS_IPC_THRIFTWIRE_H
#define ORSA_TESTS_IPC_THRIFTWIRE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

// Building and taking apart binary-protocol data by hand, so that tests can
// send what a generated writer never would and check what one wrote.
namespace orsa_test {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

// A binary protocol over a fresh memory buffer.
struct Wire {
  std::shared_ptr<TMemoryBuffer> buffer = std::make_shared<TMemoryBuffer>();
  std::shared_ptr<TBinaryProtocol> protocol = std::make_shared<TBinaryProtocol>(buffer);

  Wire() = default;
  explicit Wire(const std::string& bytes) { buffer->write(Bytes(bytes), Size(bytes)); }
  std::string Contents() const { return buffer->getBufferAsString(); }

  static const uint8_t* Bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
  }
  static uint32_t Size(const std::string& s) { return static_cast<uint32_t>(s.size()); }
};

// One struct: fields written by `body` between the struct begin and the stop.
inline std::string Struct(const std::function<void(apache::thrift::protocol::TProtocol&)>& body) {
  Wire w;
  w.protocol->writeStructBegin("s");
  apache::thrift::protocol::TProtocol& p = *w.protocol;
  body(p);
  w.protocol->writeFieldStop();
  w.protocol->writeStructEnd();
  return w.Contents();
}

// One message: its header, then `body` (usually a Struct). strict: with the
// protocol version in the header, as every current writer sends it.
inline std::string Message(const std::string& name, TMessageType type, int32_t seqid,
                           const std::string& body, bool strict = true) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer, 0, 0, false, strict);
  protocol.writeMessageBegin(name, type, seqid);
  std::string header = buffer->getBufferAsString();
  return header + body;
}

// A frame of the framed transport: 4-byte big-endian length, then the bytes.
inline std::string Frame(const std::string& message) {
  const uint32_t n = static_cast<uint32_t>(message.size());
  std::string frame;
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  return frame + message;
}

// The (id, type) of each field of the struct at the start of `bytes`.
inline std::vector<std::pair<int16_t, TType>> FieldsOf(const std::string& bytes) {
  Wire w(bytes);
  std::vector<std::pair<int16_t, TType>> fields;
  std::string name;
  w.protocol->readStructBegin(name);
  while (true) {
    TType type;
    int16_t id;
    w.protocol->readFieldBegin(name, type, id);
    if (type == apache::thrift::protocol::T_STOP) break;
    fields.emplace_back(id, type);
    w.protocol->skip(type);
    w.protocol->readFieldEnd();
  }
  return fields;
}

// Writes `object` and returns the bytes.
template <typename T>
std::string Written(const T& object) {
  Wire w;
  object.write(w.protocol.get());
  return w.Contents();
}

// Reads `bytes` into `object`.
template <typename T>
void ReadInto(const std::string& bytes, T* object) {
  Wire w(bytes);
  object->read(w.protocol.get());
}

}  // namespace orsa_test

#endif  // ORSA_TESTS_IPC_THRIFTWIRE_H
