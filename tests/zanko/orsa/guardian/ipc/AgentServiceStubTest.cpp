// The generated client of the agent's service, against an in-memory peer:
// what a call sends, and how each shape of reply is taken.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include "IAgentService.h"
#include "ThriftWire.h"

namespace zanko {
namespace orsa {
namespace agent {
namespace ipc {
namespace thrift {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;
using orsa_test::FieldsOf;
using orsa_test::Frame;
using orsa_test::Message;
using orsa_test::Struct;

// The client as the guardian builds it (framed, binary), reading the frames
// it is given and writing into a buffer the test can look at.
class AgentStub {
 public:
  // The incoming frames are written into in_ before the client exists, so the client's reads find
  // the whole reply waiting. The output goes to a separate buffer, so Sent() holds only what the
  // client wrote.
  explicit AgentStub(const std::string& incoming)
      : in_(std::make_shared<TMemoryBuffer>()), out_(std::make_shared<TMemoryBuffer>()) {
    in_->write(reinterpret_cast<const uint8_t*>(incoming.data()),
               static_cast<uint32_t>(incoming.size()));
    // The client takes its input protocol first and its output protocol second. Each is binary
    // over its own framed transport, so what is read and what is written both carry a four-byte
    // frame length.
    client_ = std::make_shared<IAgentServiceClient>(
        std::make_shared<TBinaryProtocol>(std::make_shared<TFramedTransport>(in_)),
        std::make_shared<TBinaryProtocol>(std::make_shared<TFramedTransport>(out_)));
  }
  IAgentServiceClient& client() { return *client_; }
  // Includes the frame's length prefix, which a caller that parses the message must drop first.
  std::string Sent() const { return out_->getBufferAsString(); }
  // Counts the bytes of the given frames that the framed transport has not yet pulled from in_.
  // Zero after a call means every frame given was taken in.
  uint32_t UnreadBytes() const { return in_->available_read(); }

 private:
  std::shared_ptr<TMemoryBuffer> in_, out_;
  std::shared_ptr<IAgentServiceClient> client_;
};

// Field 0 is where the client looks for a method's return value. The stop byte that closes the
// struct is added by Struct.
std::string StringResult(const std::string& text) {
  return Struct([&](TProtocol& p) {
    p.writeFieldBegin("success", T_STRING, 0);
    p.writeString(text);
  });
}

// Field 1 holds an IPCException as a nested struct, with the code in its field 1 and the message
// in its field 2. The inner struct is closed here with its own stop byte, the outer one by Struct.
std::string IpceResult(int what, const std::string& message) {
  return Struct([&](TProtocol& p) {
    p.writeFieldBegin("ipce", T_STRUCT, 1);
    p.writeStructBegin("IPCException");
    p.writeFieldBegin("what", T_I32, 1);
    p.writeI32(what);
    p.writeFieldBegin("message", T_STRING, 2);
    p.writeString(message);
    p.writeFieldStop();
    p.writeStructEnd();
  });
}

// Written unframed and without a message header, so that Message can wrap it as the body of an
// exception message.
std::string AppExceptionBody(TApplicationException::TApplicationExceptionType type,
                             const std::string& text) {
  orsa_test::Wire w;
  TApplicationException(type, text).write(w.protocol.get());
  return w.Contents();
}

// The sequence id is 0 by default, the id the client itself sends. The message is of type reply
// and wrapped in one frame.
std::string Reply(const std::string& name, const std::string& body, int32_t seqid = 0) {
  return Frame(Message(name, T_REPLY, seqid, body));
}

// aliveQuery both sends and waits for a reply, so a reply is given even though only the sent bytes
// are checked.
TEST(AgentServiceStub, AliveQuerySendsOneFrameWithAnEmptyStruct) {
  AgentStub stub(Reply("aliveQuery", StringResult("x")));
  std::string answer;
  stub.client().aliveQuery(answer);
  const std::string message =
      std::string("\x80\x01\x00\x01", 4) +              // version 1, type call
      std::string("\x00\x00\x00\x0a", 4) + "aliveQuery" +  // name
      std::string("\x00\x00\x00\x00", 4) +              // sequence id 0
      std::string("\x00", 1);                           // stop: no arguments
  // Comparing the whole frame also checks the four-byte length the framed transport puts before
  // the message.
  EXPECT_EQ(Frame(message), stub.Sent());
}

// Every call of the twelve sends sequence id 0 and its arguments by id.
TEST(AgentServiceStub, EveryMethodSendsItsNameAndArgumentFields) {
  using Fields = std::vector<std::pair<int16_t, TType>>;
  // Each case calls only the send_ half of a method, so no reply has to be supplied. arguments
  // lists the expected (field id, type) pairs in the order they are written.
  const struct {
    const char* name;
    std::function<void(IAgentServiceClient&)> send;
    Fields arguments;
  } cases[] = {
      {"aliveQuery", [](IAgentServiceClient& c) { c.send_aliveQuery(); }, {}},
      {"setServerInfoConfig",
       [](IAgentServiceClient& c) { c.send_setServerInfoConfig(ServerInfoConfig(), "h"); },
       {{1, T_STRUCT}, {2, T_STRING}}},
      {"getServerInfoConfig", [](IAgentServiceClient& c) { c.send_getServerInfoConfig(); }, {}},
      {"setProxyConfig",
       [](IAgentServiceClient& c) { c.send_setProxyConfig(ProxyConfig(), "h"); },
       {{1, T_STRUCT}, {2, T_STRING}}},
      {"getProxyConfig", [](IAgentServiceClient& c) { c.send_getProxyConfig(); }, {}},
      {"testConnect", [](IAgentServiceClient& c) { c.send_testConnect(ServerInfoConfig()); },
       {{1, T_STRUCT}}},
      {"checkPassword", [](IAgentServiceClient& c) { c.send_checkPassword("h"); },
       {{1, T_STRING}}},
      {"needPassword", [](IAgentServiceClient& c) { c.send_needPassword(); }, {}},
      {"exportLog", [](IAgentServiceClient& c) { c.send_exportLog("/tmp/x"); },
       {{1, T_STRING}}},
      {"getOrsaAgentData", [](IAgentServiceClient& c) { c.send_getOrsaAgentData(); }, {}},
      {"getSysInfo", [](IAgentServiceClient& c) { c.send_getSysInfo(); }, {}},
      {"verifyProtectPassword", [](IAgentServiceClient& c) { c.send_verifyProtectPassword(); },
       {}},
  };
  for (const auto& c : cases) {
    // Empty input is enough because send_ methods never read.
    AgentStub stub("");
    c.send(stub.client());
    // substr(4) drops the frame length, so the binary protocol starts at the message header.
    orsa_test::Wire sent(stub.Sent().substr(4));
    std::string name;
    TMessageType type;
    // Starts at -1, so the check for 0 passes only if the header really set it.
    int32_t seqid = -1;
    sent.protocol->readMessageBegin(name, type, seqid);
    EXPECT_EQ(c.name, name);
    EXPECT_EQ(T_CALL, type) << c.name;
    EXPECT_EQ(0, seqid) << c.name;
    // What the buffer still has to read after the header is the arguments struct, so the tail of
    // that length is handed to FieldsOf. For aliveQuery that tail is only the stop byte and gives
    // no fields.
    const std::string all = sent.Contents();
    EXPECT_EQ(c.arguments, FieldsOf(all.substr(all.size() - sent.buffer->available_read())))
        << c.name;
  }
}

// The client does not compare the reply's sequence id with the one it sent, which is always 0
// here, so negative and maximal ids are taken alike.
TEST(AgentServiceStub, AReplyIsTakenWhateverItsSequenceId) {
  for (int32_t seqid : {0, 7, -3, 0x7fffffff}) {
    AgentStub stub(Reply("aliveQuery", StringResult("ZankoAlive"), seqid));
    std::string answer;
    stub.client().aliveQuery(answer);
    EXPECT_EQ("ZankoAlive", answer) << seqid;
  }
  // Also from a writer that leaves the version out of the header.
  AgentStub old_style(Frame(Message("aliveQuery", T_REPLY, 1, StringResult("ok"), false)));
  std::string answer;
  old_style.client().aliveQuery(answer);
  EXPECT_EQ("ok", answer);
}

// What each reply without a usable result makes aliveQuery throw; the reply
// is always read to its end.
TEST(AgentServiceStub, RepliesWithoutAResultThrowWhatTheyCarry) {
  // Field 0 with a type other than string is skipped, so no result is set.
  const std::string i32_in_field_0 = Struct([](TProtocol& p) {
    p.writeFieldBegin("success", T_I32, 0);
    p.writeI32(1);
  });
  // The same happens to field 1 written as a string instead of a struct: it is skipped, and
  // neither a result nor an exception is set.
  const std::string ipce_as_string = Struct([](TProtocol& p) {
    p.writeFieldBegin("ipce", T_STRING, 1);
    p.writeString("not a struct");
  });
  const struct {
    const char* name;
    std::string frame;
    int expected_app_type;  // -1: IPCException
    std::string expected_text;
  } cases[] = {
      {"field 0 of type i32", Reply("aliveQuery", i32_in_field_0),
       TApplicationException::MISSING_RESULT, "aliveQuery failed: unknown result"},
      {"empty result", Reply("aliveQuery", Struct([](TProtocol&) {})),
       TApplicationException::MISSING_RESULT, "aliveQuery failed: unknown result"},
      {"ipce of type string", Reply("aliveQuery", ipce_as_string),
       TApplicationException::MISSING_RESULT, "aliveQuery failed: unknown result"},
      {"exception message",
       Frame(Message("aliveQuery", T_EXCEPTION, 0,
                     AppExceptionBody(TApplicationException::UNKNOWN_METHOD, "no such method"))),
       TApplicationException::UNKNOWN_METHOD, "no such method"},
      {"exception message of another name",
       Frame(Message("other", T_EXCEPTION, 4,
                     AppExceptionBody(TApplicationException::INTERNAL_ERROR, "boom"))),
       TApplicationException::INTERNAL_ERROR, "boom"},
      {"ipce only", Reply("aliveQuery", IpceResult(3, "agent busy")), -1, "agent busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentStub stub(c.frame);
    // Preset so that a reply which wrote to the output argument before failing would show.
    std::string answer = "untouched";
    try {
      stub.client().aliveQuery(answer);
      ADD_FAILURE() << "no exception";
    } catch (const IPCException& e) {
      EXPECT_EQ(-1, c.expected_app_type);
      // The only IPCException case writes code 3 through IpceResult(3, ...).
      EXPECT_EQ(3, e.what_code);
      EXPECT_EQ(c.expected_text, e.message);
    } catch (const TApplicationException& e) {
      EXPECT_EQ(c.expected_app_type, e.getType());
      // For a missing result the client's text is the method name followed by "failed: unknown
      // result". For an exception message it is the text the reply carried.
      EXPECT_EQ(c.expected_text, e.what());
    }
    EXPECT_EQ("untouched", answer);
    // Zero unread bytes shows the whole reply frame was taken even though the call threw.
    EXPECT_EQ(0u, stub.UnreadBytes());
  }
}

// An empty IPCException comes first and the result after it. The string is still returned, so a
// set result is preferred over a set ipce.
TEST(AgentServiceStub, AResultBesideAnIpceIsDelivered) {
  const std::string both = Struct([](TProtocol& p) {
    p.writeFieldBegin("ipce", T_STRUCT, 1);
    p.writeStructBegin("IPCException");
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeFieldBegin("success", T_STRING, 0);
    p.writeString("ZankoAlive");
  });
  AgentStub stub(Reply("aliveQuery", both));
  std::string answer;
  stub.client().aliveQuery(answer);
  EXPECT_EQ("ZankoAlive", answer);
}

// A method that declares no exception skips field 1 like any unknown field.
TEST(AgentServiceStub, UndeclaredIpceGivesTheMethodsUnknownResult) {
  // The IPCException's code and message are lost; the caller only learns that the result was
  // missing.
  AgentStub stub(Reply("setServerInfoConfig", IpceResult(3, "refused")));
  try {
    stub.client().setServerInfoConfig(ServerInfoConfig(), "hash");
    ADD_FAILURE() << "no exception";
  } catch (const TApplicationException& e) {
    EXPECT_EQ(TApplicationException::MISSING_RESULT, e.getType());
    EXPECT_STREQ("setServerInfoConfig failed: unknown result", e.what());
  }
}

// A message of another name, or not of type reply, is read over, and the
// result struct is then read from the next frame as it stands: no message
// header is expected there, so a whole reply message in it is no result.
// With no next frame the read fails.
TEST(AgentServiceStub, AMessageThatIsNotTheReplyIsReadOverForTheNextFrame) {
  // A complete, valid result of getSysInfo, only under a name other than the one awaited.
  const std::string sys_info = Struct([](TProtocol& p) {
    p.writeFieldBegin("success", T_STRUCT, 0);
    p.writeStructBegin("SysInfo");
    p.writeFieldBegin("hwid", T_STRING, 1);
    p.writeString("abc");
    p.writeFieldStop();
    p.writeStructEnd();
  });
  // A wrong method, the right name in another case, and the right name sent as a call or as a
  // one-way message: none of these is the awaited reply.
  const std::string strays[] = {
      Reply("getSysInfo", sys_info),
      Reply("AliveQuery", StringResult("wrong case")),
      Frame(Message("aliveQuery", T_CALL, 0, StringResult("a call"))),
      Frame(Message("aliveQuery", T_ONEWAY, 0, StringResult("one-way"))),
  };
  for (std::size_t i = 0; i < sizeof(strays) / sizeof(strays[0]); ++i) {
    SCOPED_TRACE(i);
    const std::string& stray = strays[i];
    // The second frame is a bare result struct with no message header, which is what the client
    // reads after passing over the stray.
    AgentStub stub(stray + Frame(StringResult("ZankoAlive")));
    std::string answer;
    EXPECT_NO_THROW(stub.client().aliveQuery(answer));
    EXPECT_EQ("ZankoAlive", answer);
    // Both frames are taken: the stray and the result.
    EXPECT_EQ(0u, stub.UnreadBytes());

    // A header without the version starts with the name's length, whose
    // first byte reads as the stop field: an empty result.
    AgentStub whole_reply_next(
        stray + Frame(Message("aliveQuery", T_REPLY, 0, StringResult("ZankoAlive"), false)));
    try {
      whole_reply_next.client().aliveQuery(answer);
      ADD_FAILURE() << "no exception";
    } catch (const TApplicationException& e) {
      EXPECT_EQ(TApplicationException::MISSING_RESULT, e.getType());
    }

    // With the stray alone, the read for the result finds no next frame, and the framed transport
    // throws.
    AgentStub alone(stray);
    EXPECT_THROW(alone.client().aliveQuery(answer), TTransportException);
  }
}

TEST(AgentServiceStub, ResultsOfOtherTypesAreReadByTheirOwnTypeCode) {
  const std::string i32_result = Struct([](TProtocol& p) {
    p.writeFieldBegin("success", T_I32, 0);
    p.writeI32(-7);
  });
  AgentStub i32_stub(Reply("needPassword", i32_result));
  // needPassword returns its i32 directly; -7 shows that the sign survives.
  EXPECT_EQ(-7, i32_stub.client().needPassword());

  const std::string config = Struct([](TProtocol& p) {
    p.writeFieldBegin("success", T_STRUCT, 0);
    p.writeStructBegin("ServerInfoConfig");
    p.writeFieldBegin("server_name", T_STRING, 2);
    p.writeString("srv");
    p.writeFieldStop();
    p.writeStructEnd();
  });
  // getServerInfoConfig fills the struct passed by reference.
  AgentStub struct_stub(Reply("getServerInfoConfig", config));
  ServerInfoConfig got;
  struct_stub.client().getServerInfoConfig(got);
  EXPECT_EQ("srv", got.server_name);
  // Only the field that came in is marked set. server_addr, absent from the reply, stays unset and
  // at its default.
  EXPECT_TRUE(got.__isset.server_name);
  EXPECT_FALSE(got.__isset.server_addr);
}

}  // namespace
}  // namespace thrift
}  // namespace ipc
}  // namespace agent
}  // namespace orsa
}  // namespace zanko
