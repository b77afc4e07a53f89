// GetGuardianAppInfo answered by the guardian's own service (runThriftService
// on an ephemeral loopback port: the real handler and responders reading a
// version file, the peer check, the bounded protocol, their log lines going
// to a file target at FINE with flags 15) against a bare Thrift
// TNonblockingServer with 15 workers whose handler returns a constant AppInfo
// and logs nothing. Requests on kept connections with 1, 8 and 64 clients at
// once (requests/s, p50 and p99 latency), and connection set-up on its own
// (connect, one request, close). Usage: bench_ipc [seconds] [rounds] (default
// 3 s of load per server and client count, 3 rounds of connections), or
// bench_ipc profile <clients> [seconds].

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/concurrency/ThreadManager.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TNonblockingServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TNonblockingServerSocket.h>
#include <thrift/transport/TSocket.h>

#include "BenchSupport.h"
#include "IGuardianService.h"
#include "support/TestSupport.h"
#include "zanko/orsa/guardian/ipc/thrift/GuardianServiceServer.h"
#include "zanko/orsa/guardian/ipc/thrift/IGuardianServiceHandler.h"
#include "zanko/utils/Logger.h"

namespace {

namespace wire = zanko::orsa::agent::ipc::thrift;
using apache::thrift::concurrency::ThreadFactory;
using apache::thrift::concurrency::ThreadManager;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::server::TNonblockingServer;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TNonblockingServerSocket;
using apache::thrift::transport::TSocket;
using zanko::orsa::guardian::ipc::GuardianServiceControl;
using zanko::orsa::guardian::ipc::GuardianServiceOptions;
using zanko::utils::Logger;
using Clock = std::chrono::steady_clock;

const std::chrono::seconds kPatience(20);

void Row(const std::string& measure, double value) { orsa_bench::Row("ipc", measure, value); }

// A server running on its own thread, listening on a free loopback port.
class Server {
 public:
  virtual ~Server() = default;
  virtual int port() const = 0;
};

class GuardianServer : public Server {
 public:
  explicit GuardianServer(const std::string& folder) {
    zanko::orsa::guardian::ipc::ResponderTargets targets;
    targets.installation_folder = [folder] { return folder; };
    GuardianServiceOptions options;
    options.port = 0;
    options.trusted_peer_uid = static_cast<long>(getuid());
    options.handler = std::make_shared<IGuardianServiceHandler>(targets);
    options.control = control_;
    thread_ = std::thread([options] { runThriftService(options); });
    port_ = control_->WaitListening(kPatience);
    if (port_ == 0) throw std::runtime_error("the guardian's service does not listen");
  }
  ~GuardianServer() override {
    control_->Stop();
    thread_.join();
  }
  int port() const override { return port_; }

 private:
  std::shared_ptr<GuardianServiceControl> control_ = std::make_shared<GuardianServiceControl>();
  std::thread thread_;
  int port_ = 0;
};

class ConstantHandler : public wire::IGuardianServiceIf {
 public:
  int32_t ToReboot(int64_t, int32_t, bool) override { return 0; }
  int32_t OnUserRebootAction(int64_t, bool) override { return 0; }
  int32_t ToInstall(const std::vector<wire::InstallItem>&, bool, int64_t) override { return 0; }
  void GetGuardianAppInfo(wire::AppInfo& result) override {
    result.app_version = "1.2.3.4";
    result.app_language = "";
    result.app_folder = "";
  }
};

// Publishes the port once the server listens.
class PortReporter : public TServerEventHandler {
 public:
  PortReporter(TNonblockingServer* server, std::atomic<int>* port) : server_(server), port_(port) {}
  void preServe() override { *port_ = server_->getListenPort(); }

 private:
  TNonblockingServer* const server_;
  std::atomic<int>* const port_;
};

class BareServer : public Server {
 public:
  BareServer() {
    auto manager = ThreadManager::newSimpleThreadManager(15, 0);
    manager->threadFactory(std::make_shared<ThreadFactory>());
    manager->start();
    server_ = std::make_shared<TNonblockingServer>(
        std::make_shared<wire::IGuardianServiceProcessor>(std::make_shared<ConstantHandler>()),
        std::make_shared<TBinaryProtocolFactory>(),
        std::make_shared<TNonblockingServerSocket>("127.0.0.1", 0), manager);
    manager_ = manager;
    server_->setServerEventHandler(std::make_shared<PortReporter>(server_.get(), &port_));
    thread_ = std::thread([this] {
      server_->serve();
      served_ = true;
    });
    if (!orsa_test::WaitFor([this] { return port_ != 0; }, kPatience)) {
      throw std::runtime_error("the bare server does not listen");
    }
  }
  ~BareServer() override {
    // A stop before the event loop runs is lost: repeat it until serving ends.
    while (!served_) {
      server_->stop();
      orsa_test::WaitFor([this] { return served_.load(); }, std::chrono::milliseconds(20));
    }
    thread_.join();
    manager_->stop();
  }
  int port() const override { return port_; }

 private:
  std::shared_ptr<TNonblockingServer> server_;
  std::shared_ptr<ThreadManager> manager_;
  std::thread thread_;
  std::atomic<int> port_{0};
  std::atomic<bool> served_{false};
};

// One framed, binary client connection.
struct Client {
  explicit Client(int port)
      : socket(std::make_shared<TSocket>("127.0.0.1", port)),
        transport(std::make_shared<TFramedTransport>(socket)),
        client(std::make_shared<TBinaryProtocol>(transport)) {
    transport->open();
  }
  std::shared_ptr<TSocket> socket;
  std::shared_ptr<TFramedTransport> transport;
  wire::IGuardianServiceClient client;
};

// Requests on kept connections: `clients` connections to each server, each
// asking as fast as it is answered. The two servers take turns in short
// slices, so that both meet the same state of the shared machine (on an
// idle virtual machine, waking a thread costs several times what it costs
// on a busy one).
struct Load {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

class LoadSide {
 public:
  LoadSide(const Server& server, int clients) : latencies_(clients) {
    for (int i = 0; i < clients; ++i) {
      connections_.emplace_back(new Client(server.port()));
      latencies_[i].reserve(1 << 16);
    }
  }

  // Returns the slice's requests per second.
  double RunSlice(double seconds) {
    std::size_t before = 0;
    for (const auto& l : latencies_) before += l.size();
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      threads.emplace_back([&, i] {
        wire::AppInfo info;
        while (!go) std::this_thread::yield();
        while (!stop.load(std::memory_order_relaxed)) {
          const auto start = Clock::now();
          connections_[i]->client.GetGuardianAppInfo(info);
          latencies_[i].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
      });
    }
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    elapsed_ += elapsed;
    std::size_t after = 0;
    for (const auto& l : latencies_) after += l.size();
    return static_cast<double>(after - before) / elapsed;
  }

  Load Result() const {
    std::vector<double> all;
    for (const auto& l : latencies_) all.insert(all.end(), l.begin(), l.end());
    Load load;
    load.per_second = static_cast<double>(all.size()) / elapsed_;
    load.p50_us = orsa_bench::Percentile(all, 0.5);
    load.p99_us = orsa_bench::Percentile(all, 0.99);
    return load;
  }

 private:
  std::vector<std::unique_ptr<Client>> connections_;
  std::vector<std::vector<double>> latencies_;
  double elapsed_ = 0;
};

const int kPairs = 10;  // pairs of slices per comparison

// Connections per second: connect, one request, close, one after another.
double ConnectRate(const Server& server, int connections) {
  const double seconds = orsa_bench::Seconds([&] {
    wire::AppInfo info;
    for (int i = 0; i < connections; ++i) {
      Client c(server.port());
      c.client.GetGuardianAppInfo(info);
      c.transport->close();
    }
  });
  return connections / seconds;
}

// The ratio is the median of the pairs' ratios: the two slices of a pair run
// moments apart, under the same state of the machine.
void CompareLoads(const Server& ours, const Server& bare, int clients, double seconds) {
  LoadSide a(ours, clients), b(bare, clients);
  std::vector<double> ratios;
  for (int pair = 0; pair < kPairs; ++pair) {
    double ours_rate = 0, bare_rate = 0;
    if (pair % 2 == 0) {
      ours_rate = a.RunSlice(seconds / kPairs);
      bare_rate = b.RunSlice(seconds / kPairs);
    } else {
      bare_rate = b.RunSlice(seconds / kPairs);
      ours_rate = a.RunSlice(seconds / kPairs);
    }
    ratios.push_back(ours_rate / bare_rate);
  }
  const Load x = a.Result(), y = b.Result();
  const std::string n = std::to_string(clients) + (clients == 1 ? " client" : " clients");
  Row("guardian requests/s, " + n, x.per_second);
  Row("bare requests/s, " + n, y.per_second);
  Row("ratio guardian/bare requests/s (median of pairs), " + n, orsa_bench::Median(ratios));
  Row("guardian p50 us, " + n, x.p50_us);
  Row("bare p50 us, " + n, y.p50_us);
  Row("guardian p99 us, " + n, x.p99_us);
  Row("bare p99 us, " + n, y.p99_us);
}

// Every comparison of the guardian's service with the bare server.
void CompareAll(GuardianServer& ours, double seconds, int rounds) {
  BareServer bare;
  {
    // Both answer alike.
    wire::AppInfo a, b;
    Client(ours.port()).client.GetGuardianAppInfo(a);
    Client(bare.port()).client.GetGuardianAppInfo(b);
    std::fprintf(stderr, "guardian: version %s; bare: version %s\n", a.app_version.c_str(),
                 b.app_version.c_str());
  }
  for (int clients : {1, 8, 64}) CompareLoads(ours, bare, clients, seconds);

  const int connections = 2000;
  const orsa_bench::Medians m = orsa_bench::Alternate(
      rounds, [&] { return ConnectRate(ours, connections); },
      [&] { return ConnectRate(bare, connections); });
  Row("guardian connections/s (connect, 1 request, close)", m.ours);
  Row("bare connections/s (connect, 1 request, close)", m.theirs);
  Row("ratio guardian/bare connections/s", m.ours / m.theirs);
}

}  // namespace

int main(int argc, char** argv) {
  // "bench_ipc profile <clients> [seconds]" loads the guardian's service
  // alone, for a profiler.
  const bool profile = argc > 1 && std::string(argv[1]) == "profile";
  const int profile_clients = profile && argc > 2 ? std::atoi(argv[2]) : 1;
  const int seconds_at = profile ? 3 : 1;
  const double seconds = argc > seconds_at ? std::atof(argv[seconds_at]) : 3;
  const int rounds = !profile && argc > 2 ? std::atoi(argv[2]) : 3;

  orsa_test::TempDir dir("orsa-bench-ipc");
  orsa_test::WriteFile(dir.File(".version"), "1.2.3.4\n");
  // The daemon's log configuration: every line of the service is written.
  Logger::Instance()->SetLogTargetUtf8(
      ("file:" + dir.File("guardian.log") + ";size=1048576;backups=10").c_str());
  Logger::Instance()->SetLogLevel(Logger::FINE);
  Logger::Instance()->SetLogFlags(15);
  {
    GuardianServer ours(dir.path());
    if (profile) {
      LoadSide side(ours, profile_clients);
      side.RunSlice(seconds);
      Row("guardian requests/s (profile)", side.Result().per_second);
      Row("guardian p50 us (profile)", side.Result().p50_us);
    } else {
      CompareAll(ours, seconds, rounds);
    }
  }
  Logger::Instance()->SetLogTargetUtf8("null:");
  Logger::Instance()->SetLogLevel(Logger::ERROR);
  return 0;
}
