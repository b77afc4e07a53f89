// The shared records on the wire: field ids and types, skipping what a
// reader does not know, presence flags, and the optional log path.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/Thrift.h>

#include "IAgentService.h"
#include "IGuardianService.h"
#include "Shared_types.h"
#include "ThriftWire.h"

namespace zanko {
namespace orsa {
namespace agent {
namespace ipc {
namespace thrift {
namespace {

using apache::thrift::protocol::T_BOOL;
using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_I64;
using apache::thrift::protocol::T_LIST;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
using orsa_test::FieldsOf;
using orsa_test::ReadInto;
using orsa_test::Struct;
using orsa_test::Written;
using Fields = std::vector<std::pair<int16_t, TType>>;

// The wire contract with the agent: every field id and type of every record
// and argument list the two services exchange.
TEST(SharedTypes, WritersSendTheAgreedFieldIdsAndTypes) {
  // Each record is default-constructed and written as it is, so the lists below also fix which
  // fields a writer sends when nothing was set on it. They also fix the order in which it sends
  // them, since FieldsOf returns the pairs in the order they were read.
  IGuardianService_ToReboot_args to_reboot;
  IGuardianService_OnUserRebootAction_args user_action;
  IGuardianService_ToInstall_args to_install;
  // Each case's bytes are written once, when the array is built; `name` only labels a failing
  // comparison.
  const struct {
    const char* name;
    std::string bytes;
    Fields expected;
  } cases[] = {
      {"OrsaDate", Written(OrsaDate()), {{1, T_I32}, {2, T_I32}, {3, T_I32}}},
      {"OrsaCertInfo", Written(OrsaCertInfo()), {{1, T_STRUCT}, {2, T_I32}}},
      {"OrsaAgentStatus", Written(OrsaAgentStatus()),
       {{1, T_I32}, {2, T_I32}, {3, T_I32}, {4, T_STRUCT}, {5, T_I32}, {6, T_I32},
        {7, T_I32}, {8, T_I32}, {9, T_I32}, {10, T_BOOL}, {11, T_STRUCT}}},
      {"OrsaAgentData", Written(OrsaAgentData()), {{1, T_STRUCT}, {2, T_I32}}},
      {"ProxyInfo", Written(ProxyInfo()),
       {{1, T_STRING}, {2, T_I32}, {3, T_STRING}, {4, T_STRING}}},
      {"ProxyConfig", Written(ProxyConfig()), {{1, T_I32}, {2, T_STRUCT}}},
      {"ServerInfoConfig", Written(ServerInfoConfig()), {{1, T_STRING}, {2, T_STRING}}},
      {"SysInfo", Written(SysInfo()),
       {{1, T_STRING}, {2, T_STRING}, {3, T_STRING}, {4, T_STRING}}},
      {"InstallItem", Written(InstallItem()),
       {{1, T_STRING}, {2, T_STRING}, {3, T_STRING}, {4, T_STRING}, {5, T_STRING},
        {6, T_I32}, {7, T_STRING}}},
      {"IPCException", Written(IPCException()), {{1, T_I32}, {2, T_STRING}}},
      {"AppInfo", Written(AppInfo()), {{1, T_STRING}, {2, T_STRING}, {3, T_STRING}}},
      {"ToReboot arguments", Written(to_reboot), {{1, T_I64}, {2, T_I32}, {3, T_BOOL}}},
      {"OnUserRebootAction arguments", Written(user_action), {{1, T_I64}, {2, T_BOOL}}},
      {"ToInstall arguments", Written(to_install), {{1, T_LIST}, {2, T_BOOL}, {3, T_I64}}},
  };
  // Comparing whole vectors means that an extra field, a missing one, a changed id or type, or a
  // reordered writer each fail the case.
  for (const auto& c : cases) EXPECT_EQ(c.expected, FieldsOf(c.bytes)) << c.name;
}

TEST(SharedTypes, AppInfoCarriesTheLogPathOnlyWhenItIsSet) {
  AppInfo info;
  info.app_version = "1.2.3.4";
  info.app_language = "en";
  info.app_folder = "/opt/orsa";
  info.app_log_path = "/var/vantrel/guardian.log";  // assigned, flag still clear
  // Without its flag the optional log path is left off the wire, while the three other strings go
  // out anyway.
  EXPECT_EQ((Fields{{1, T_STRING}, {2, T_STRING}, {3, T_STRING}}), FieldsOf(Written(info)));

  // __set_app_log_path sets the value and the presence flag together, which is what makes field 4
  // appear.
  info.__set_app_log_path("/var/vantrel/guardian.log");
  EXPECT_EQ((Fields{{1, T_STRING}, {2, T_STRING}, {3, T_STRING}, {4, T_STRING}}),
            FieldsOf(Written(info)));
  // Reading the written bytes back must give an equal record, checked through AppInfo's
  // operator==.
  AppInfo back;
  ReadInto(Written(info), &back);
  EXPECT_EQ(info, back);
  // The reader raises the flag of a field that arrived, so a record that is read again keeps the
  // log path when it is written once more.
  EXPECT_TRUE(back.__isset.app_log_path);
}

// Every unknown field sits between two known ones. A skip that takes too few or too many bytes
// would therefore garble the fields after it.
TEST(SharedTypes, ReadersSkipUnknownIdsAndFieldsOfAnotherType) {
  // ProxyInfo with an unknown field 9 of each kind among its own fields.
  const std::vector<std::function<void(TProtocol&)>> unknown_fields = {
      [](TProtocol& p) { p.writeFieldBegin("x", T_I32, 9); p.writeI32(77); },
      [](TProtocol& p) { p.writeFieldBegin("x", T_STRING, 9); p.writeString("junk"); },
      [](TProtocol& p) {
        // The nested struct has its own field and stop. Skipping it must consume the inner stop
        // too, or the outer reader would take that stop for its own and lose fields 2 to 4.
        p.writeFieldBegin("x", T_STRUCT, 9);
        p.writeStructBegin("n");
        p.writeFieldBegin("y", T_STRING, 2);
        p.writeString("deep");
        p.writeFieldStop();
        p.writeStructEnd();
      },
      [](TProtocol& p) {
        // In the binary protocol a list end and a field end put no bytes on the wire, so leaving
        // them out still gives complete data.
        p.writeFieldBegin("x", T_LIST, 9);
        p.writeListBegin(T_STRING, 2);
        p.writeString("a");
        p.writeString("b");
      },
  };
  // `i` picks one kind of unknown field per pass. ProxyInfo is rebuilt each time, so no value
  // survives from an earlier pass.
  for (std::size_t i = 0; i < unknown_fields.size(); ++i) {
    ProxyInfo info;
    ReadInto(Struct([&](TProtocol& p) {
               p.writeFieldBegin("proxy_addr", T_STRING, 1);
               p.writeString("10.0.0.1");
               unknown_fields[i](p);
               p.writeFieldBegin("proxy_port", T_I32, 2);
               p.writeI32(3128);
               p.writeFieldBegin("user_name", T_STRING, 3);
               p.writeString("u");
               p.writeFieldBegin("password", T_STRING, 4);
               p.writeString("p");
             }),
             &info);
    // The index in the trace tells which kind of unknown field broke the read.
    SCOPED_TRACE(i);
    EXPECT_EQ("10.0.0.1", info.proxy_addr);
    EXPECT_EQ(3128, info.proxy_port);
    EXPECT_EQ("u", info.user_name);
    EXPECT_EQ("p", info.password);
    // The flags show that the four known fields were really read and were not just left at values
    // that happen to match.
    EXPECT_TRUE(info.__isset.proxy_addr && info.__isset.proxy_port && info.__isset.user_name &&
                info.__isset.password);
  }

  // A known id with another type code is skipped, value and flag untouched.
  OrsaAgentStatus status;
  // The value is preset to true so that a wrongly accepted field 10 would show as a change to
  // false.
  status.new_cert_info_is_ready = true;
  ReadInto(Struct([](TProtocol& p) {
             // Field 10 is a bool in the contract; here it arrives as an I32 of 0, so the reader
             // must skip it rather than convert it.
             p.writeFieldBegin("new_cert_info_is_ready", T_I32, 10);
             p.writeI32(0);
             // Field 1 is an I32 in the contract; the string "1" must be skipped and must not be
             // parsed into 1.
             p.writeFieldBegin("net_state", T_STRING, 1);
             p.writeString("1");
           }),
           &status);
  EXPECT_TRUE(status.new_cert_info_is_ready);
  // The flag stays clear because a field of the wrong type counts as not having arrived.
  EXPECT_FALSE(status.__isset.new_cert_info_is_ready);
  EXPECT_EQ(0, status.net_state);
  // The default 0 is kept, and the flag stays clear here as well.
  EXPECT_FALSE(status.__isset.net_state);
}

// Three levels deep: OrsaAgentData holds OrsaAgentStatus, which holds OrsaCertInfo, which holds
// OrsaDate. Each level ends at its own stop.
TEST(SharedTypes, NestedRecordsAreReadByTheirOwnReaders) {
  const std::string data = Struct([](TProtocol& p) {
    p.writeFieldBegin("agent_status", T_STRUCT, 1);
    p.writeStructBegin("OrsaAgentStatus");
    p.writeFieldBegin("new_cert_info", T_STRUCT, 11);
    p.writeStructBegin("OrsaCertInfo");
    p.writeFieldBegin("cert_date", T_STRUCT, 1);
    p.writeStructBegin("OrsaDate");
    p.writeFieldBegin("month", T_I32, 2);
    p.writeI32(12);
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeFieldBegin("cert_value", T_I32, 2);
    p.writeI32(5);
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeFieldBegin("new_cert_info_is_ready", T_BOOL, 10);
    p.writeBool(true);
    p.writeFieldStop();
    p.writeStructEnd();
    // ws_result comes after the whole nested record. Reading -4 here proves that each inner reader
    // stopped exactly at its own stop.
    p.writeFieldBegin("ws_result", T_I32, 2);
    p.writeI32(-4);
  });
  OrsaAgentData agent;
  ReadInto(data, &agent);
  EXPECT_TRUE(agent.__isset.agent_status);
  EXPECT_TRUE(agent.__isset.ws_result);
  EXPECT_EQ(-4, agent.ws_result);
  const OrsaAgentStatus& status = agent.agent_status;
  EXPECT_TRUE(status.__isset.new_cert_info && status.__isset.new_cert_info_is_ready);
  // Fields that were not sent at a nested level keep clear flags, even though their parent record
  // was read.
  EXPECT_FALSE(status.__isset.status_date || status.__isset.net_state);
  EXPECT_TRUE(status.new_cert_info_is_ready);
  const OrsaCertInfo& cert = status.new_cert_info;
  EXPECT_TRUE(cert.__isset.cert_date && cert.__isset.cert_value);
  EXPECT_EQ(5, cert.cert_value);
  EXPECT_EQ(12, cert.cert_date.month);
  EXPECT_TRUE(cert.cert_date.__isset.month);
  // Of OrsaDate only the month was sent, so only the month's flag is set.
  EXPECT_FALSE(cert.cert_date.__isset.year || cert.cert_date.__isset.day);
}

TEST(SharedTypes, FieldsThatDoNotArriveKeepValuesAndFlags) {
  // A struct holding nothing but the stop.
  const std::string empty = Struct([](TProtocol&) {});
  IPCException fresh;
  ReadInto(empty, &fresh);
  // Reading an empty struct leaves the record equal to a default-constructed one.
  EXPECT_EQ(IPCException(), fresh);
  EXPECT_FALSE(fresh.__isset.what_code || fresh.__isset.message);

  IPCException only_message;
  ReadInto(Struct([](TProtocol& p) {
             p.writeFieldBegin("message", T_STRING, 2);
             p.writeString("disk full");
           }),
           &only_message);
  // A field that did not arrive keeps its default value of 0 and a clear flag, while the field
  // that did arrive is set.
  EXPECT_EQ(0, only_message.what_code);
  EXPECT_FALSE(only_message.__isset.what_code);
  EXPECT_EQ("disk full", only_message.message);
  EXPECT_TRUE(only_message.__isset.message);

  // Read again into the used object: nothing is cleared, a repeated field
  // keeps its last value.
  ReadInto(Struct([](TProtocol& p) {
             // Field id 1 is sent twice. The reader takes both in turn, so the second value, 2,
             // overwrites the first.
             p.writeFieldBegin("what", T_I32, 1);
             p.writeI32(1);
             p.writeFieldBegin("what", T_I32, 1);
             p.writeI32(2);
           }),
           &only_message);
  EXPECT_EQ(2, only_message.what_code);
  // The message from the earlier read survives, because a read only assigns the fields that
  // arrive.
  EXPECT_EQ("disk full", only_message.message);
  EXPECT_TRUE(only_message.__isset.what_code && only_message.__isset.message);
}

// Whoever reports an IPCException reads its message field; what() is the
// one of TException and does not repeat the fields.
TEST(SharedTypes, IpcExceptionKeepsTheWhatOfTException) {
  IPCException e;
  ReadInto(Struct([](TProtocol& p) {
             p.writeFieldBegin("what", T_I32, 1);
             p.writeI32(3);
             p.writeFieldBegin("message", T_STRING, 2);
             p.writeString("agent busy");
           }),
           &e);
  const std::exception& as_std = e;
  // A default TException's what() is the reference: whatever the message says, what() does not
  // change.
  EXPECT_STREQ(apache::thrift::TException().what(), as_std.what());
  // The message text must not leak into what(), so callers have to read the message field
  // themselves.
  EXPECT_EQ(std::string::npos, std::string(as_std.what()).find("agent busy"));

  // A copy carries the values and the presence flags of both fields.
  const IPCException copy = e;
  EXPECT_EQ(3, copy.what_code);
  EXPECT_EQ("agent busy", copy.message);
  EXPECT_TRUE(copy.__isset.what_code && copy.__isset.message);
}

}  // namespace
}  // namespace thrift
}  // namespace ipc
}  // namespace agent
}  // namespace orsa
}  // namespace zanko
