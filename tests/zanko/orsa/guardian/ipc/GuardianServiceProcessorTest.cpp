// The generated IGuardianServiceProcessor over in-memory transports, reading
// through the server's protocol.

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include "IGuardianService.h"
#include "zanko/orsa/guardian/ipc/thrift/BoundedBinaryProtocol.h"
#include "zanko/orsa/guardian/ipc/ThriftWire.h"

namespace {

namespace wire = zanko::orsa::agent::ipc::thrift;
using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using zanko::orsa::guardian::ipc::BoundedBinaryProtocolFactory;
namespace T = apache::thrift::protocol;

// Records every call; throws what it is told to.
class RecordingHandler : public wire::IGuardianServiceIf {
 public:
  // One entry per handler call. The fields a method has no argument for keep their zero, false or
  // empty defaults.
  struct Call {
    std::string method;
    int64_t req_time = 0;
    int32_t seconds = 0;
    bool flag = false;  // force, execute or reboot_after_installation
    std::vector<wire::InstallItem> packages;
    int64_t additional = 0;
  };

  // Each method returns its own number (11, 12, 13), so a reply shows which handler ran. Record
  // comes first, so with throw_text set the call is recorded and then throws before returning.
  int32_t ToReboot(int64_t req_time, int32_t seconds, bool force) override {
    Record({"ToReboot", req_time, seconds, force, {}, 0});
    return 11;
  }
  int32_t OnUserRebootAction(int64_t req_time, bool execute) override {
    Record({"OnUserRebootAction", req_time, 0, execute, {}, 0});
    return 12;
  }
  int32_t ToInstall(const std::vector<wire::InstallItem>& packages, bool reboot,
                    int64_t additional) override {
    Record({"ToInstall", 0, 0, reboot, packages, additional});
    return 13;
  }
  // Record runs before the throw_ipce check, so when throw_text is set the runtime_error is thrown
  // and the IPCException never is.
  void GetGuardianAppInfo(wire::AppInfo& info) override {
    Record({"GetGuardianAppInfo", 0, 0, false, {}, 0});
    if (throw_ipce) {
      wire::IPCException e;
      e.what_code = 42;
      e.message = "no info";
      throw e;
    }
    // Only app_version is filled; the rest of AppInfo keeps its defaults.
    info.app_version = "1.2.3.4";
  }

  std::vector<Call> calls;
  bool throw_ipce = false;
  std::string throw_text;  // non-empty: every method throws std::runtime_error

 private:
  // The call is stored before anything is thrown, so calls counts every call that reached the
  // handler, whether it failed or not.
  void Record(Call call) {
    calls.push_back(std::move(call));
    if (!throw_text.empty()) throw std::runtime_error(throw_text);
  }
};

// One request through the processor, as a worker of the server runs it.
struct Exchange {
  // The request bytes are written here and read through the server's protocol.
  std::shared_ptr<TMemoryBuffer> in = std::make_shared<TMemoryBuffer>();
  // Whatever the processor answers is written here, unframed, through a plain binary protocol.
  std::shared_ptr<TMemoryBuffer> out = std::make_shared<TMemoryBuffer>();
  // Holds what process returned. It stays false when process throws, because the assignment never
  // happens.
  bool result = false;

  std::string Answered() const { return out->getBufferAsString(); }

  // The answer's header; the protocol is left before the answer's struct.
  struct Answer {
    std::string name;
    TMessageType type = T::T_CALL;
    int32_t seqid = 0;
    std::shared_ptr<TBinaryProtocol> protocol;
  };
  // The answer is copied into a new buffer with COPY, because bytes is a local string that dies on
  // return while the protocol lives on in the Answer. Reading the header here leaves the protocol
  // at the start of the answer's struct.
  Answer Read() const {
    std::string bytes = Answered();
    Answer a;
    a.protocol = std::make_shared<TBinaryProtocol>(std::make_shared<TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(&bytes[0]), static_cast<uint32_t>(bytes.size()),
        TMemoryBuffer::COPY));
    // Throws if nothing was answered, so tests that expect no answer look at Answered() instead.
    a.protocol->readMessageBegin(a.name, a.type, a.seqid);
    return a;
  }
};

// Leaves what was answered in `x` also when processing throws.
void ProcessInto(RecordingHandler& handler, const std::string& request, Exchange& x) {
  // The whole request is put in before processing; a request cut short simply ends early.
  x.in->write(orsa_test::Wire::Bytes(request), orsa_test::Wire::Size(request));
  // The handler lives on the caller's stack, so the shared pointer gets a deleter that does
  // nothing. The processor must not delete the handler, and the caller reads calls after
  // processing.
  auto handler_ptr = std::shared_ptr<wire::IGuardianServiceIf>(&handler, [](void*) {});
  wire::IGuardianServiceProcessor processor(handler_ptr);
  // Requests are read through the server's bounded protocol and answers are written with the
  // library's plain one. No connection context is passed.
  BoundedBinaryProtocolFactory factory;
  // If process throws, x keeps what was written to out so far and result stays false. That is why
  // x is passed in by reference rather than returned.
  x.result = processor.process(factory.getProtocol(x.in),
                               std::make_shared<TBinaryProtocol>(x.out), nullptr);
}

// For requests expected to be processed without a throw. Failing requests go through ProcessInto
// so that x survives.
Exchange Process(RecordingHandler& handler, const std::string& request) {
  Exchange x;
  ProcessInto(handler, request, x);
  return x;
}

// A struct with no fields, only the stop byte, so every argument is missing.
std::string Empty() {
  return orsa_test::Struct([](TProtocol&) {});
}

// Fields 1 to 3 as i64, i32 and bool: the ids and types that ToReboot's arguments are read with.
std::string RebootArgs(int64_t req_time, int32_t seconds, bool force) {
  return orsa_test::Struct([&](TProtocol& p) {
    p.writeFieldBegin("req_time", T::T_I64, 1);
    p.writeI64(req_time);
    p.writeFieldEnd();
    p.writeFieldBegin("seconds", T::T_I32, 2);
    p.writeI32(seconds);
    p.writeFieldEnd();
    p.writeFieldBegin("force", T::T_BOOL, 3);
    p.writeBool(force);
    p.writeFieldEnd();
  });
}

// ToInstall arguments whose list header is written by hand; the element type
// is a byte, so that it can name no type at all.
std::string InstallArgs(int8_t element_type, int32_t count, const std::string& elements) {
  // Fields 2 and 3 come first, so the list is last in the arguments, just before the closing stop
  // byte.
  std::string head = orsa_test::Struct([&](TProtocol& p) {
    p.writeFieldBegin("reboot_after_installation", T::T_BOOL, 2);
    p.writeBool(true);
    p.writeFieldEnd();
    p.writeFieldBegin("additional", T::T_I64, 3);
    p.writeI64(-9);
    p.writeFieldEnd();
  });
  head.pop_back();  // reopen the struct: drop its stop byte
  // The list's field header and its own header are written by hand rather than with
  // writeListBegin. That way the element type can be any byte and the count any value, not only
  // ones that match the elements.
  orsa_test::Wire w;
  w.protocol->writeFieldBegin("packages", T::T_LIST, 1);
  w.protocol->writeByte(element_type);
  w.protocol->writeI32(count);
  // Layout: fields 2 and 3, the list's field header, the element type byte, the four-byte count,
  // the elements as given, then the stop byte that closes the arguments. With count 0 and no
  // elements the list is empty.
  return head + w.Contents() + elements + std::string(1, '\0');
}

// Reads any answer's struct with ToReboot's result type, whose field 0 is an i32; the ToInstall
// answers are read with it too. EXPECT_TRUE flags an answer without field 0, in which case success
// keeps its default.
int32_t ReplyI32(const Exchange::Answer& a) {
  wire::IGuardianService_ToReboot_result result;
  result.read(a.protocol.get());
  EXPECT_TRUE(result.__isset.success);
  return result.success;
}

TEST(GuardianServiceProcessorTest, EachMethodIsCalledWithItsArgumentsAndAnsweredUnderItsSequenceId) {
  RecordingHandler handler;
  // Sequence id 77 and arguments with a negative time, to see each value reach the handler
  // unchanged and the id come back.
  Exchange x = Process(handler, orsa_test::Message("ToReboot", T::T_CALL, 77,
                                                   RebootArgs(-5, 30, true)));
  EXPECT_TRUE(x.result);
  ASSERT_EQ(handler.calls.size(), 1u);
  EXPECT_EQ(handler.calls[0].req_time, -5);
  EXPECT_EQ(handler.calls[0].seconds, 30);
  EXPECT_TRUE(handler.calls[0].flag);
  Exchange::Answer a = x.Read();
  EXPECT_EQ(a.name, "ToReboot");
  EXPECT_EQ(a.type, T::T_REPLY);
  EXPECT_EQ(a.seqid, 77);
  EXPECT_EQ(ReplyI32(a), 11);
}

TEST(GuardianServiceProcessorTest, SequenceIdsComeBackUnchanged) {
  // Zero, -1 and both ends of the int32 range must all come back as sent.
  for (int32_t seqid : {0, -1, INT32_MIN, INT32_MAX}) {
    RecordingHandler handler;
    // OnUserRebootAction with no arguments is still run and answered.
    Exchange x = Process(handler, orsa_test::Message("OnUserRebootAction", T::T_CALL, seqid, Empty()));
    EXPECT_EQ(x.Read().seqid, seqid);
  }
}

TEST(GuardianServiceProcessorTest, MissingOrMistypedArgumentsReachTheHandlerAsDefaults) {
  RecordingHandler handler;
  // With no fields at all, the handler gets 0, 0 and false.
  Process(handler, orsa_test::Message("ToReboot", T::T_CALL, 1, Empty()));
  // Field 2 as an i64 is skipped; the fields around it are still read.
  Process(handler, orsa_test::Message("ToReboot", T::T_CALL, 2, orsa_test::Struct([](TProtocol& p) {
    p.writeFieldBegin("req_time", T::T_I64, 1);
    p.writeI64(9);
    p.writeFieldEnd();
    p.writeFieldBegin("seconds", T::T_I64, 2);
    p.writeI64(300);
    p.writeFieldEnd();
    p.writeFieldBegin("force", T::T_BOOL, 3);
    p.writeBool(true);
    p.writeFieldEnd();
  })));
  ASSERT_EQ(handler.calls.size(), 2u);
  EXPECT_EQ(handler.calls[0].req_time, 0);
  EXPECT_EQ(handler.calls[0].seconds, 0);
  EXPECT_FALSE(handler.calls[0].flag);
  EXPECT_EQ(handler.calls[1].req_time, 9);
  // 0, not 300: the i64 in field 2 was skipped, leaving seconds at its default.
  EXPECT_EQ(handler.calls[1].seconds, 0);
  EXPECT_TRUE(handler.calls[1].flag);
}

TEST(GuardianServiceProcessorTest, ToInstallPassesTheListAndTheOtherArguments) {
  wire::InstallItem item;
  item.install_package = "/opt/p.run";
  item.appname = "orsaagent";
  item.flag = 0x10;
  // The serialised struct of one item, which is the bytes of one list element.
  const std::string one = orsa_test::Written(item);
  struct Case {
    int32_t count;
    std::string elements;
  } cases[] = {{0, ""}, {2, one + one}};
  for (const Case& c : cases) {
    RecordingHandler handler;
    Exchange x = Process(handler, orsa_test::Message("ToInstall", T::T_CALL, 3,
                                                     InstallArgs(T::T_STRUCT, c.count, c.elements)));
    ASSERT_EQ(handler.calls.size(), 1u);
    const RecordingHandler::Call& call = handler.calls[0];
    ASSERT_EQ(call.packages.size(), static_cast<size_t>(c.count));
    for (const wire::InstallItem& p : call.packages) EXPECT_EQ(p, item);
    EXPECT_TRUE(call.flag);
    EXPECT_EQ(call.additional, -9);
    EXPECT_EQ(x.Read().type, T::T_REPLY);
  }
}

// However the list header names its element type, each element is read as
// an InstallItem.
TEST(GuardianServiceProcessorTest, PackagesAreReadAsInstallItemsWhateverTypeTheListHeaderNames) {
  // Two items with different fields set, so a swap or a mix-up between them would fail the
  // comparisons below.
  wire::InstallItem first;
  first.install_package = "/opt/p.run";
  first.appname = "orsaagent";
  wire::InstallItem second;
  second.install_package = "/opt/q.run";
  second.flag = 0x10;
  const std::string elements = orsa_test::Written(first) + orsa_test::Written(second);
  const struct {
    const char* what;
    int8_t type;
  } cases[] = {
      {"i32", T::T_I32},
      {"string", T::T_STRING},
      {"i64", T::T_I64},
      {"bool", T::T_BOOL},
      {"list", T::T_LIST},
      {"stop", T::T_STOP},
      {"no named type (5)", 5},
      {"no type (0x7f)", 0x7f},
      {"no type (-1)", -1},
  };
  for (const auto& c : cases) {
    RecordingHandler handler;
    Exchange x = Process(
        handler, orsa_test::Message("ToInstall", T::T_CALL, 3, InstallArgs(c.type, 2, elements)));
    ASSERT_EQ(handler.calls.size(), 1u) << c.what;
    const std::vector<wire::InstallItem>& packages = handler.calls[0].packages;
    ASSERT_EQ(packages.size(), 2u) << c.what;
    EXPECT_EQ(packages[0], first) << c.what;
    EXPECT_EQ(packages[1], second) << c.what;
    EXPECT_EQ(handler.calls[0].additional, -9) << c.what;
    Exchange::Answer a = x.Read();
    EXPECT_EQ(a.type, T::T_REPLY) << c.what;
    // 13 is ToInstall's return value, so the handler ran and its answer came back as a plain
    // reply.
    EXPECT_EQ(ReplyI32(a), 13) << c.what;
  }
}

TEST(GuardianServiceProcessorTest, AOneWayMessageIsExecutedAndAnsweredLikeACall) {
  RecordingHandler handler;
  // The one-way message carries sequence id 8, which comes back with the reply.
  Exchange x = Process(handler, orsa_test::Message("ToInstall", T::T_ONEWAY, 8,
                                                   InstallArgs(T::T_STRUCT, 0, "")));
  EXPECT_TRUE(x.result);
  ASSERT_EQ(handler.calls.size(), 1u);
  Exchange::Answer a = x.Read();
  EXPECT_EQ(a.name, "ToInstall");
  EXPECT_EQ(a.type, T::T_REPLY);
  EXPECT_EQ(a.seqid, 8);
  EXPECT_EQ(ReplyI32(a), 13);
}

TEST(GuardianServiceProcessorTest, RepliesAndExceptionsSentToTheServerAreNeitherRunNorAnswered) {
  for (TMessageType type : {T::T_REPLY, T::T_EXCEPTION}) {
    RecordingHandler handler;
    Exchange x = Process(handler, orsa_test::Message("ToReboot", type, 4, RebootArgs(1, 0, false)));
    EXPECT_FALSE(x.result);
    EXPECT_TRUE(handler.calls.empty());
    EXPECT_TRUE(x.Answered().empty());
  }
}

TEST(GuardianServiceProcessorTest, AnUnknownNameIsAnsweredWithAnApplicationExceptionUnderThatName) {
  // A name that differs only in case, an unrelated name and the empty name are all unknown
  // methods.
  for (const std::string& name : {std::string("toreboot"), std::string("Nope"), std::string("")}) {
    RecordingHandler handler;
    Exchange x = Process(handler, orsa_test::Message(name, T::T_CALL, -3, RebootArgs(1, 2, true)));
    EXPECT_TRUE(x.result);
    EXPECT_TRUE(handler.calls.empty());
    EXPECT_EQ(x.in->available_read(), 0u) << "the arguments are read and dropped";
    Exchange::Answer a = x.Read();
    // The exception is sent back under the name and sequence id that came in, even when the name
    // is empty.
    EXPECT_EQ(a.name, name);
    EXPECT_EQ(a.type, T::T_EXCEPTION);
    EXPECT_EQ(a.seqid, -3);
    TApplicationException e;
    e.read(a.protocol.get());
    EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN_METHOD);
    EXPECT_EQ(std::string(e.what()), "Invalid method name: '" + name + "'");
  }
}

TEST(GuardianServiceProcessorTest, AnOldStyleHeaderWithoutVersionIsAccepted) {
  RecordingHandler handler;
  Exchange x = Process(handler, orsa_test::Message("ToReboot", T::T_CALL, 5,
                                                   RebootArgs(1, 2, false), /*strict=*/false));
  ASSERT_EQ(handler.calls.size(), 1u);
  EXPECT_EQ(x.Read().seqid, 5);
}

TEST(GuardianServiceProcessorTest, IPCExceptionOfGetGuardianAppInfoTravelsInFieldOneAlone) {
  RecordingHandler handler;
  // With throw_ipce set and no throw_text, Record passes and the IPCException is thrown.
  handler.throw_ipce = true;
  Exchange x = Process(handler, orsa_test::Message("GetGuardianAppInfo", T::T_CALL, 6, Empty()));
  Exchange::Answer a = x.Read();
  EXPECT_EQ(a.type, T::T_REPLY);
  wire::IGuardianService_GetGuardianAppInfo_result result;
  result.read(a.protocol.get());
  // The answer is a reply with success unset and ipce set: the declared exception travels as an
  // ordinary result, not as an exception message.
  EXPECT_FALSE(result.__isset.success);
  ASSERT_TRUE(result.__isset.ipce);
  EXPECT_EQ(result.ipce.what_code, 42);
  EXPECT_EQ(result.ipce.message, "no info");
}

TEST(GuardianServiceProcessorTest, AnyOtherExceptionIsAnsweredAsAnUnknownApplicationException) {
  for (const std::string& method : {std::string("ToReboot"), std::string("GetGuardianAppInfo")}) {
    RecordingHandler handler;
    // Every method of the handler now throws std::runtime_error after recording. Both a method
    // with arguments and one without are tried.
    handler.throw_text = "disk on fire";
    const std::string args = method == "ToReboot" ? RebootArgs(1, 2, false) : Empty();
    Exchange x = Process(handler, orsa_test::Message(method, T::T_CALL, 9, args));
    EXPECT_TRUE(x.result);
    Exchange::Answer a = x.Read();
    EXPECT_EQ(a.name, method);
    EXPECT_EQ(a.type, T::T_EXCEPTION);
    EXPECT_EQ(a.seqid, 9);
    TApplicationException e;
    e.read(a.protocol.get());
    // Ends the message so the transport can be checked for anything after it.
    a.protocol->readMessageEnd();
    EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN);
    EXPECT_EQ(std::string(e.what()), "disk on fire");
    uint8_t rest;
    // Reading one more byte gets nothing: the exception message is the whole answer.
    EXPECT_EQ(a.protocol->getTransport()->read(&rest, 1), 0u) << "no reply follows";
  }
}

// The library's own binary protocol takes any list count, and the generated
// reader then sizes the list to it before reading one element: a dozen bytes
// could ask for hundreds of gigabytes. This shows the library's behaviour that
// the server's protocol closes.
TEST(GuardianServiceProcessorTest, TheLibrarysProtocolAcceptsAListCountThatTheRequestCannotHold) {
  // INT32_MAX elements are announced and none are present.
  const std::string args = InstallArgs(T::T_STRUCT, INT32_MAX, "");
  // With no elements, the last six bytes of the arguments are the element type byte, the four-byte
  // count and the closing stop byte. The protocol reads the first five of them as the list header.
  orsa_test::Wire plain(args.substr(args.size() - 1 - 5));  // just the list header
  TType type;
  uint32_t size = 0;
  plain.protocol->readListBegin(type, size);
  // The count comes back as written, with no check against the bytes that remain.
  EXPECT_EQ(size, static_cast<uint32_t>(INT32_MAX));
}

TEST(GuardianServiceProcessorTest, CountsAndLengthsBeyondTheRequestAreRefusedWithoutAnAnswer) {
  orsa_test::Wire one_string;
  // A field 1 of type string whose length says 1 GiB and is followed by nothing; it serves as the
  // whole content of one InstallItem element.
  one_string.protocol->writeFieldBegin("install_package", T::T_STRING, 1);
  one_string.protocol->writeI32(1 << 30);  // a string length of 1 GiB, and no bytes
  const std::string huge_string_item = one_string.Contents();

  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"list of structs", orsa_test::Message("ToInstall", T::T_CALL, 1,
                                             InstallArgs(T::T_STRUCT, INT32_MAX, ""))},
      // Every element takes a byte at least, whatever type the header names.
      {"list announcing another element type",
       orsa_test::Message("ToInstall", T::T_CALL, 1, InstallArgs(T::T_BOOL, 1000000, "\x01"))},
      {"list announcing no type",
       orsa_test::Message("ToInstall", T::T_CALL, 1, InstallArgs(0x7f, INT32_MAX, ""))},
      // Two empty structs and the arguments' stop byte: three bytes left.
      {"one element more than the bytes left",
       orsa_test::Message("ToInstall", T::T_CALL, 1,
                          InstallArgs(T::T_I32, 4, std::string(2, '\0')))},
      {"more elements than the limit, however long the request",
       orsa_test::Message("ToInstall", T::T_CALL, 1,
                          InstallArgs(T::T_STRUCT, BoundedBinaryProtocolFactory::kMaxElements + 1,
                                      std::string(BoundedBinaryProtocolFactory::kMaxElements + 1,
                                                  '\0')))},
      {"string inside an element", orsa_test::Message("ToInstall", T::T_CALL, 1,
                                                      InstallArgs(T::T_STRUCT, 1, huge_string_item))},
      {"skipped unknown field", orsa_test::Message("ToReboot", T::T_CALL, 1,
                                                   orsa_test::Struct([](TProtocol& p) {
                                                     // Field 9 is no argument of ToReboot, so it is
                                                     // skipped. Its header asks for a million i64 values
                                                     // and none follow.
                                                     p.writeFieldBegin("x", T::T_LIST, 9);
                                                     p.writeListBegin(T::T_I64, 1000000);
                                                   }))},
      {"method name", std::string("\x80\x01\x00\x01\x40\x00\x00\x00ToReboot", 16)},
      {"old-style method name", std::string("\x40\x00\x00\x00ToReboot", 12)},
      // Shorter than a versioned header: the length alone must be enough.
      {"old-style method name, request of 4 bytes", std::string("\x7f\xff\xff\xff", 4)},
      {"old-style method name, request of 6 bytes", std::string("\x40\x00\x00\x00To", 6)},
      // 0x60000000 elements of 2 bytes overflow the library's int arithmetic.
      {"skipped set of i16", orsa_test::Message("ToReboot", T::T_CALL, 1,
                                                orsa_test::Struct([](TProtocol& p) {
                                                  p.writeFieldBegin("x", T::T_SET, 9);
                                                  p.writeSetBegin(T::T_I16, 0x60000000);
                                                }))},
  };
  // ProcessInto keeps x, so Answered() can still be checked after the throw.
  for (const Case& c : cases) {
    RecordingHandler handler;
    Exchange x;
    EXPECT_THROW(ProcessInto(handler, c.request, x), TProtocolException) << c.what;
    EXPECT_TRUE(handler.calls.empty()) << c.what;
    EXPECT_TRUE(x.Answered().empty()) << c.what;
  }
}

// Thrift's reader would cast these bytes to its type enums, which cannot
// hold them. The request fails as Thrift fails it for an unknown type: with
// a protocol exception and no answer; a message type is no call.
TEST(GuardianServiceProcessorTest, TypeBytesThatNoThriftTypeHoldsAreRefusedWithoutAnAnswer) {
  // A whole valid ToReboot request, used as the base for the message type cases.
  const std::string reboot = orsa_test::Message("ToReboot", T::T_CALL, 1, RebootArgs(1, 2, true));
  // The header alone with no arguments; the field type cases append a field header after it.
  const std::string args_begin = orsa_test::Message("ToReboot", T::T_CALL, 1, "");
  std::string versioned_type = reboot;
  // The fourth byte of a versioned header holds the message type, and it is replaced with a byte
  // that names none.
  versioned_type[3] = '\xc8';
  // ToReboot has eight characters, so after the four-byte length the type byte sits at index 12.
  std::string old_style_type =
      orsa_test::Message("ToReboot", T::T_CALL, 1, RebootArgs(1, 2, true), /*strict=*/false);
  old_style_type[4 + 8] = '\x90';  // after the name's length and the name

  struct Case {
    const char* what;
    std::string request;
    bool throws;  // else process returns false
  } cases[] = {
      {"field type 0x40", args_begin + std::string("\x40\x00\x01", 3), true},
      {"field type 0xff", args_begin + std::string("\xff\x00\x01", 3), true},
      // A list that is skipped, not read: its elements have no type to skip.
      {"skipped list's element type",
       args_begin + std::string("\x0f\x00\x09\x7f\x00\x00\x00\x01\x00\x00", 10), true},
      {"map key type",
       args_begin + std::string("\x0d\x00\x09\xee\x08\x00\x00\x00\x00\x00", 10), true},
      {"message type 0xc8", versioned_type, false},
      {"old-style message type 0x90", old_style_type, false},
  };
  for (const Case& c : cases) {
    RecordingHandler handler;
    Exchange x;
    // Bad field and element types throw from the protocol. A bad message type makes process return
    // false, as for a reply.
    if (c.throws) {
      EXPECT_THROW(ProcessInto(handler, c.request, x), TProtocolException) << c.what;
    } else {
      ProcessInto(handler, c.request, x);
      EXPECT_FALSE(x.result) << c.what;
    }
    EXPECT_TRUE(handler.calls.empty()) << c.what;
    EXPECT_TRUE(x.Answered().empty()) << c.what;
  }
}

TEST(GuardianServiceProcessorTest, ATruncatedRequestFailsWithoutAnAnswer) {
  const std::string whole = orsa_test::Message("ToReboot", T::T_CALL, 1, RebootArgs(1, 2, true));
  // The cuts keep all but the last byte, the first half, or only the first three bytes, which is
  // less than a header's first word.
  for (size_t cut : {whole.size() - 1, whole.size() / 2, size_t(3)}) {
    RecordingHandler handler;
    Exchange x;
    // Any exception is accepted, but none of the cuts may be answered or reach the handler.
    EXPECT_ANY_THROW(ProcessInto(handler, whole.substr(0, cut), x)) << cut;
    EXPECT_TRUE(handler.calls.empty());
    EXPECT_TRUE(x.Answered().empty());
  }
}

}  // namespace
