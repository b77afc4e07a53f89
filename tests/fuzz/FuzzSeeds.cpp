// Writes the fuzzers' seed corpora: one folder per fuzzer under the folder
// given, each with a few small valid (and some nearly valid) inputs, so that
// mutation starts from what the parsers really receive.
//
//   orsa_fuzz_seeds <corpus folder>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "IAgentService.h"
#include "IGuardianService.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"
#include "zanko/orsa/guardian/ipc/ThriftWire.h"

namespace {

namespace wire = zanko::orsa::agent::ipc::thrift;
using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;
using orsa_test::Frame;
namespace T = apache::thrift::protocol;

// Writes one fuzzer's seeds as numbered files in the folder named after that fuzzer under the
// root. An existing folder is accepted, so running again writes the same names seed-1, seed-2 and
// so on over again.
class Corpus {
 public:
  Corpus(const std::string& root, const std::string& fuzzer) : folder_(root + "/" + fuzzer) {
    // mkdir is not recursive, so the root must already exist; main creates it before any Corpus is
    // built.
    if (::mkdir(folder_.c_str(), 0755) != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot create " + folder_ + ": " + std::strerror(errno));
    }
  }
  void Add(const std::string& bytes) {
    // The count is pre-incremented, so the first seed of each corpus is seed-1; the numbering is
    // per Corpus object.
    orsa_test::WriteFile(folder_ + "/seed-" + std::to_string(++count_), bytes);
  }

 private:
  std::string folder_;
  int count_ = 0;
};

// The bytes that `write` puts on a binary protocol; strict: with the
// protocol version in message headers, as current writers send them.
std::string Written(const std::function<void(TProtocol&)>& write, bool strict = true) {
  // The memory buffer keeps every byte written, and getBufferAsString then returns them all.
  auto buffer = std::make_shared<TMemoryBuffer>();
  // String and container limits of 0 mean no limit in Thrift's binary protocol. Strict reading is
  // off because nothing is read here; only strict writing decides the message header form.
  TBinaryProtocol protocol(buffer, 0, 0, false, strict);
  write(protocol);
  return buffer->getBufferAsString();
}

// ---------------------------------------------------------------- processor

// What the agent's generated client sends for one call.
std::string Call(const std::function<void(wire::IGuardianServiceClient&)>& send,
                 bool strict = true) {
  return Written(
      [&send](TProtocol& protocol) {
        // The client wants shared pointers; this one lives only for the call.
        std::shared_ptr<TProtocol> p(&protocol, [](TProtocol*) {});
        wire::IGuardianServiceClient client(p);
        send(client);
      },
      strict);
}

wire::InstallItem Package(const std::string& path, const std::string& app) {
  wire::InstallItem item;
  item.install_package = path;
  item.uninstall_password = "secret";
  item.appname = app;
  item.main_executable_path = "/opt/" + app + "/bin/" + app;
  item.version = "2.0.1";
  item.flag = 0x10;
  item.additional_info = "info";
  return item;
}

void ProcessorSeeds(const std::string& root) {
  Corpus corpus(root, "GuardianServiceProcessorFuzzer");
  // The send_ methods only write the call and do not wait for a reply. So each seed holds just the
  // request bytes, and a lambda may send several calls into one buffer.
  corpus.Add(Call([](wire::IGuardianServiceClient& c) { c.send_ToReboot(1700000000, 30, false); }));
  corpus.Add(Call([](wire::IGuardianServiceClient& c) { c.send_ToReboot(-7, -1, true); }));
  // A request and the user's answer to it, in one frame.
  corpus.Add(Call([](wire::IGuardianServiceClient& c) {
    c.send_ToReboot(9, 5, true);
    c.send_OnUserRebootAction(9, false);
  }));
  corpus.Add(Call([](wire::IGuardianServiceClient& c) {
    c.send_ToReboot(10, 5, false);
    c.send_OnUserRebootAction(10, true);
  }));
  corpus.Add(Call([](wire::IGuardianServiceClient& c) { c.send_OnUserRebootAction(12345, true); }));
  corpus.Add(Call([](wire::IGuardianServiceClient& c) {
    c.send_ToInstall({Package("/opt/a.run", "orsaagent"), Package("/opt/b.run", "")}, true, 42);
  }));
  corpus.Add(Call([](wire::IGuardianServiceClient& c) { c.send_ToInstall({}, false, 0); }));
  corpus.Add(Call([](wire::IGuardianServiceClient& c) {
    c.send_ToInstall({Package("", "x"), Package("/opt/c.run", "y")}, false, -1);
  }));
  corpus.Add(Call([](wire::IGuardianServiceClient& c) { c.send_GetGuardianAppInfo(); }));
  // The same call with the non-strict header: the name comes first, with no version word.
  corpus.Add(Call([](wire::IGuardianServiceClient& c) { c.send_GetGuardianAppInfo(); }, false));

  // An unknown name, a one-way call and a reply, none of which the agent's
  // client would send.
  corpus.Add(Written([](TProtocol& p) {
    // The args struct holds one i64 field with id 1, under a seqid of 3.
    p.writeMessageBegin("toreboot", T::T_CALL, 3);
    p.writeStructBegin("args");
    p.writeFieldBegin("req_time", T::T_I64, 1);
    p.writeI64(1);
    p.writeFieldEnd();
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeMessageEnd();
  }));
  std::string oneway = Call([](wire::IGuardianServiceClient& c) {
    c.send_ToInstall({Package("/opt/d.run", "orsaagent")}, false, 1);
  });
  // In a strict header the first four bytes are 0x80, 0x01, 0x00 and then the message type. Index
  // 3 is therefore the type byte, which holds only because Call writes strict headers by default.
  oneway[3] = static_cast<char>(T::T_ONEWAY);
  corpus.Add(oneway);
  std::string reply = Call([](wire::IGuardianServiceClient& c) { c.send_GetGuardianAppInfo(); });
  // The same byte patch turns a GetGuardianAppInfo call into a reply-typed message sent to the
  // processor.
  reply[3] = static_cast<char>(T::T_REPLY);
  corpus.Add(reply);
}

// -------------------------------------------------------------- agent reply

// The first byte of an AgentReplyFuzzer input: the method's index in the
// service, and whether the rest is the raw stream (frames included).
const char kRawStream = '\x80';
// The values are the fuzzer's method indices as they stand; they are not consecutive. Each one is
// far below 0x80, so it never carries the kRawStream bit.
enum Method { kAliveQuery = 0, kSetServerInfoConfig = 1, kGetServerInfoConfig = 2,
              kGetProxyConfig = 4, kGetOrsaAgentData = 9, kGetSysInfo = 10,
              kVerifyProtectPassword = 11 };

// A reply message: its header, the result struct written by `result`.
template <typename Result>
std::string Reply(const std::string& name, const Result& result, std::int32_t seqid = 0,
                  bool strict = true) {
  // The header comes first, then the result struct written by its own write method, then the
  // message end; the default seqid is 0.
  return Written(
      [&](TProtocol& p) {
        p.writeMessageBegin(name, T::T_REPLY, seqid);
        result.write(&p);
        p.writeMessageEnd();
      },
      strict);
}

// The method's index goes in the first byte with the raw-stream bit clear, followed by one
// message.
std::string One(Method method, const std::string& message) {
  return std::string(1, static_cast<char>(method)) + message;
}

void AgentReplySeeds(const std::string& root) {
  Corpus corpus(root, "AgentReplyFuzzer");

  wire::IAgentService_aliveQuery_result alive;
  alive.success = "ZankoAlive";
  // A generated result struct writes its success field only when __isset.success is set. Without
  // it the reply would carry no result.
  alive.__isset.success = true;
  corpus.Add(One(kAliveQuery, Reply("aliveQuery", alive)));
  // The same reply with a negative seqid of -5 and the non-strict header form.
  corpus.Add(One(kAliveQuery, Reply("aliveQuery", alive, -5, false)));

  wire::IAgentService_aliveQuery_result refused;
  refused.ipce.what_code = 3;
  refused.ipce.message = "busy";
  refused.__isset.ipce = true;
  // Only ipce is marked set, so the reply carries the declared exception and no success field.
  corpus.Add(One(kAliveQuery, Reply("aliveQuery", refused, 7)));

  corpus.Add(One(kAliveQuery, Written([](TProtocol& p) {
    // A reply typed T_EXCEPTION whose body is a TApplicationException rather than a result struct.
    p.writeMessageBegin("aliveQuery", T::T_EXCEPTION, 0);
    TApplicationException(TApplicationException::UNKNOWN_METHOD, "no such method").write(&p);
    p.writeMessageEnd();
  })));

  // A reply with the wrong name is read over; the result comes in the next frame.
  wire::IAgentService_getSysInfo_result sys;
  sys.success.hwid = "0123-4567";
  sys.success.device_name = "host";
  sys.success.serial_number = "SN1";
  sys.success.group_name = "default";
  sys.__isset.success = true;
  wire::IAgentService_aliveQuery_result next;
  next.success = "ZankoAlive";
  next.__isset.success = true;
  // The first byte is 0 | 0x80: the aliveQuery index with the raw-stream bit set. The rest holds
  // two framed messages, a getSysInfo reply followed by the aliveQuery reply.
  corpus.Add(std::string(1, static_cast<char>(kAliveQuery | kRawStream)) +
             Frame(Reply("getSysInfo", sys)) + Frame(Reply("aliveQuery", next)));
  corpus.Add(One(kGetSysInfo, Reply("getSysInfo", sys)));

  wire::IAgentService_getServerInfoConfig_result server;
  server.success.server_addr = "https://example.invalid";
  server.success.server_name = "main";
  server.__isset.success = true;
  corpus.Add(One(kGetServerInfoConfig, Reply("getServerInfoConfig", server)));

  wire::IAgentService_getProxyConfig_result proxy;
  proxy.success.proxy_type = 2;
  proxy.success.proxy_info.proxy_addr = "127.0.0.1";
  proxy.success.proxy_info.proxy_port = 3128;
  proxy.success.proxy_info.user_name = "u";
  proxy.success.proxy_info.password = "p";
  proxy.__isset.success = true;
  corpus.Add(One(kGetProxyConfig, Reply("getProxyConfig", proxy)));

  wire::IAgentService_getOrsaAgentData_result data;
  // Only these nested fields are set; all the others keep their defaults.
  data.success.agent_status.status_date.year = 2024;
  data.success.agent_status.new_cert_info_is_ready = true;
  data.success.agent_status.new_cert_info.cert_value = 9;
  data.success.ws_result = 1;
  data.__isset.success = true;
  corpus.Add(One(kGetOrsaAgentData, Reply("getOrsaAgentData", data)));

  wire::IAgentService_setServerInfoConfig_result set;
  set.success = 0;
  set.__isset.success = true;
  corpus.Add(One(kSetServerInfoConfig, Reply("setServerInfoConfig", set)));

  wire::IAgentService_verifyProtectPassword_result verify;
  verify.ipce.what_code = 1;
  verify.ipce.message = "wrong";
  verify.__isset.ipce = true;
  corpus.Add(One(kVerifyProtectPassword, Reply("verifyProtectPassword", verify)));

  // Field 0 with another type than the result's: skipped, no result.
  corpus.Add(One(kAliveQuery, Written([](TProtocol& p) {
    p.writeMessageBegin("aliveQuery", T::T_REPLY, 0);
    p.writeStructBegin("result");
    p.writeFieldBegin("success", T::T_I32, 0);
    p.writeI32(1);
    p.writeFieldEnd();
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeMessageEnd();
  })));
}

// ---------------------------------------------------------------- file spec

void FileSpecSeeds(const std::string& root) {
  Corpus corpus(root, "FileSpecFuzzer");
  // The list mixes the single and combined forms with `;` and `,` separators and suffixes in both
  // cases. It adds empty, negative, signed, padded, oversized and unknown-suffix values near them.
  for (const char* spec :
       {"app.log", "app.log;size=10K", "app.log;size=10k,backups=3", "app.log;backups=3,size=1M",
        "app.log;size=10K;backups=3", "/var/vantrel/guardian.log;size=1048576;backups=10",
        "a,b.log;size=2g", "x;size=0;backups=0", "x;size=-1", "x;size=5X", "x;size=;backups=2",
        "x;backups=-2", "x;size= +12m", "x;size=4096M", "x;backups=99999999999"}) {
    corpus.Add(spec);
  }
}

// -------------------------------------------------------------------- unzip

using orsa_test::ZipBuilder;

void UnzipSeeds(const std::string& root) {
  Corpus corpus(root, "UnzipperFuzzer");
  // The temporary folder holds each archive only while it is built; its bytes are then copied into
  // the corpus.
  orsa_test::TempDir dir("orsa-fuzz-seeds");
  int n = 0;
  // n gives each archive its own file name, seed1.zip, seed2.zip and so on.
  auto archive = [&](const std::function<void(ZipBuilder&)>& fill) {
    const std::string path = dir.File("seed" + std::to_string(++n) + ".zip");
    {
      ZipBuilder zip(path);
      fill(zip);
      zip.Close();
    }
    corpus.Add(orsa_test::ReadFile(path));
  };
  ZipBuilder::Options stored;
  stored.deflate = false;
  ZipBuilder::Options locked;
  locked.password = "pw";
  ZipBuilder::Options noted;
  noted.comment = "an entry comment";

  archive([](ZipBuilder& z) { z.Add("bin/").Add("bin/tool", "#!/bin/sh\necho installed\n"); });
  archive([](ZipBuilder& z) { z.Add("lib/a.so", std::string(300, 'a')); });
  archive([&](ZipBuilder& z) { z.Add("plain.txt", "stored as it is", stored).Add("empty", ""); });
  // Two entries with the same name, so that the second write to one path is seeded.
  archive([](ZipBuilder& z) { z.Add("same", "first").Add("same", "second"); });
  archive([](ZipBuilder& z) { z.Add("a/b/c.txt", "deep").Add("a/b/").Add("a/x.apk", "k"); });
  // A `..` entry between ordinary ones, so that what happens to the entries after a rejected one
  // is seeded too.
  archive([](ZipBuilder& z) { z.Add("ok", "1").Add("../evil", "2").Add("after", "3"); });
  archive([](ZipBuilder& z) { z.Add("/abs/path", "rooted").Add("a/../../evil", "x"); });
  archive([&](ZipBuilder& z) { z.Add("secret", "encrypted", locked).Add("note", "n", noted); });
  // Each of the two names appears both as a file and as a folder, in both orders.
  archive([](ZipBuilder& z) { z.Add("file", "f").Add("file/", "").Add("dir/").Add("dir", "d"); });
  archive([](ZipBuilder& z) {
    // A deflated entry given raw bytes directly, followed by a normal entry, so that reading past
    // a broken entry is seeded.
    z.AddRawDeflated("broken", std::string("\x05\x80\xff\x00\x13", 5), 100, 0x12345678);
    z.Add("later", "l");
  });

  // zip64 fields for small entries, a zip64 end record, prepended data, and
  // a count cut short.
  using orsa_test::RawEntry;
  const std::string text(600, 't');
  const RawEntry kept = RawEntry("stored.bin", "stored data", false).Zip64(true, true);
  const RawEntry deflated = RawEntry("lib/deflated.txt", text).Zip64(true, true, true, true);
  RawEntry after = RawEntry("after.txt", "after").Zip64(true, false, true);
  after.extra_before = std::string("UT\x05\0\x03\0\0\0\0", 9);
  corpus.Add(orsa_test::RawZip({kept, deflated, after}));
  corpus.Add(orsa_test::RawZip({deflated, kept}, {"", true, -1}));
  corpus.Add(orsa_test::RawZip({after, kept}, {"#!/bin/sh\nexit 0\n", false, -1}));
  corpus.Add(orsa_test::RawZip({RawEntry("z-data.txt", "data"), RawEntry("a-install.sh", "run")},
                               {"", false, 1}));
  corpus.Add(orsa_test::RawZip({kept, deflated}, {"", true, 1}));
}

}  // namespace

// Exit codes: 2 for wrong usage, 1 when any corpus could not be written, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  try {
    const std::string root = argv[1];
    // Only the root's last component is created; its parent must exist.
    if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot create " + root + ": " + std::strerror(errno));
    }
    // The corpora are written in order, and the first exception stops the rest, so later folders
    // may be missing after a failure.
    ProcessorSeeds(root);
    AgentReplySeeds(root);
    FileSpecSeeds(root);
    UnzipSeeds(root);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
