// The liveness query on a kept connection to the stand-in agent: the
// guardian's road (CmdDispatcher::AliveQuery through an AgentServiceClient,
// with the logger configured as in the daemon) against a bare generated
// Thrift client (framed transport, binary protocol) calling the same agent;
// round trips per second, p50 and p99, and connection set-up (connect with
// the listener's owner check, one query, close) apart.
//
// A round trip on loopback costs a few microseconds when the agent's thread
// runs on the caller's processor and ten times that when another processor
// has to be woken, and where the scheduler puts a connection's thread is
// luck: a comparison on two kept connections compares their luck. So the
// two sides are compared twice, each time taking turns in short slices:
// with the agent and the caller on one processor (the cost of the work
// itself), and unpinned with new connections for every slice (the luck
// shared out evenly). Usage: bench_alive_query [queries] [pairs] (default
// 1000 queries per slice and 20 pairs pinned; a fifth of the queries and
// three times the pairs unpinned), or
// bench_alive_query profile guardian|bare [queries].

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "BenchSupport.h"
#include "IAgentService.h"
#include "StandInProcess.h"
#include "support/TestSupport.h"
#include "zanko/orsa/guardian/Intervals.h"
#include "zanko/orsa/guardian/ipc/CmdDispatcher.h"
#include "zanko/orsa/guardian/ipc/thrift/AgentServiceClient.h"
#include "zanko/orsa/guardian/ipc/thrift/AliveToken.h"
#include "zanko/utils/Logger.h"

namespace {

namespace wire = zanko::orsa::agent::ipc::thrift;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TSocket;
using zanko::orsa::guardian::ipc::CmdDispatcher;
using zanko::utils::Logger;
using Clock = std::chrono::steady_clock;

void Row(const std::string& measure, double value) {
  orsa_bench::Row("alive query", measure, value);
}

// The generated client alone, on its own connection.
struct BareClient {
  explicit BareClient(int port)
      : socket(std::make_shared<TSocket>("127.0.0.1", port)),
        transport(std::make_shared<TFramedTransport>(socket)),
        client(std::make_shared<TBinaryProtocol>(transport)) {
    transport->open();
  }
  bool Alive() {
    std::string answer;
    client.aliveQuery(answer);
    return answer == wire::kAliveToken;
  }
  std::shared_ptr<TSocket> socket;
  std::shared_ptr<TFramedTransport> transport;
  wire::IAgentServiceClient client;
};

std::unique_ptr<wire::AgentServiceClient> GuardianClient(int port) {
  return std::make_unique<wire::AgentServiceClient>("127.0.0.1", port,
                                                    zanko::orsa::guardian::kAgentReceiveTimeout,
                                                    static_cast<long>(getuid()));
}

// Times `queries` calls of `query`, adding each round trip to `latencies`;
// returns the seconds spent.
double Slice(int queries, const std::function<bool()>& query, std::vector<double>* latencies,
             int* not_alive) {
  const auto start = Clock::now();
  for (int i = 0; i < queries; ++i) {
    const auto before = Clock::now();
    if (!query()) ++*not_alive;
    latencies->push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The agent and both clients, connected.
struct Sides {
  explicit Sides(int port) : ours(GuardianClient(port)), bare(port) {}
  std::unique_ptr<wire::AgentServiceClient> ours;
  BareClient bare;
  bool OursAlive() { return CmdDispatcher::AliveQuery(*ours); }
};

struct Totals {
  std::vector<double> latencies;
  double seconds = 0;
};

// Pairs of slices of `queries` round trips, one slice per side in turns
// (the order alternating); with `reconnect` each pair has new connections.
// The ratio is the median of the pairs' ratios: the two slices of a pair
// run moments apart, under the same state of the machine.
void Compare(const std::string& how, int port, int queries, int pairs, bool reconnect) {
  Totals ours, bare;
  ours.latencies.reserve(static_cast<std::size_t>(queries) * pairs);
  bare.latencies.reserve(static_cast<std::size_t>(queries) * pairs);
  std::vector<double> ratios;
  int not_alive = 0;
  std::unique_ptr<Sides> kept(new Sides(port));
  std::vector<double> warm_up;
  Slice(200, [&] { return kept->OursAlive(); }, &warm_up, &not_alive);
  Slice(200, [&] { return kept->bare.Alive(); }, &warm_up, &not_alive);
  for (int pair = 0; pair < pairs; ++pair) {
    if (reconnect) kept.reset(new Sides(port));
    double ours_seconds = 0, bare_seconds = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (pair % 2 == 0)) {
        ours_seconds = Slice(queries, [&] { return kept->OursAlive(); }, &ours.latencies,
                             &not_alive);
      } else {
        bare_seconds = Slice(queries, [&] { return kept->bare.Alive(); }, &bare.latencies,
                             &not_alive);
      }
    }
    ours.seconds += ours_seconds;
    bare.seconds += bare_seconds;
    ratios.push_back(bare_seconds / ours_seconds);
  }
  if (not_alive != 0) std::fprintf(stderr, "%d queries did not answer alive\n", not_alive);
  Row("guardian round trips/s, " + how,
      static_cast<double>(ours.latencies.size()) / ours.seconds);
  Row("bare client round trips/s, " + how,
      static_cast<double>(bare.latencies.size()) / bare.seconds);
  Row("ratio guardian/bare round trips/s (median of pairs), " + how, orsa_bench::Median(ratios));
  Row("guardian p50 us, " + how, orsa_bench::Percentile(ours.latencies, 0.5));
  Row("bare client p50 us, " + how, orsa_bench::Percentile(bare.latencies, 0.5));
  Row("guardian p99 us, " + how, orsa_bench::Percentile(ours.latencies, 0.99));
  Row("bare client p99 us, " + how, orsa_bench::Percentile(bare.latencies, 0.99));
}

// Connecting: the guardian's client checks the listener's owner.
void CompareConnecting(int port) {
  const int connections = 300;
  int not_alive = 0;
  const orsa_bench::Medians m = orsa_bench::Alternate(
      5,
      [&] {
        return connections / orsa_bench::Seconds([&] {
                 for (int i = 0; i < connections; ++i) {
                   if (!CmdDispatcher::AliveQuery(*GuardianClient(port))) ++not_alive;
                 }
               });
      },
      [&] {
        return connections / orsa_bench::Seconds([&] {
                 for (int i = 0; i < connections; ++i) {
                   if (!BareClient(port).Alive()) ++not_alive;
                 }
               });
      });
  if (not_alive != 0) std::fprintf(stderr, "%d queries did not answer alive\n", not_alive);
  Row("guardian connections/s (connect, 1 query, close)", m.ours);
  Row("bare client connections/s (connect, 1 query, close)", m.theirs);
  Row("ratio guardian/bare connections/s", m.ours / m.theirs);
}

}  // namespace

int main(int argc, char** argv) {
  const bool profile = argc > 2 && std::string(argv[1]) == "profile";
  const int queries_at = profile ? 3 : 1;
  const int queries = argc > queries_at ? std::atoi(argv[queries_at]) : 1000;
  const int slices = !profile && argc > 2 ? std::atoi(argv[2]) : 20;  // pairs

  orsa_test::TempDir dir("orsa-bench-alive");
  // The daemon's log configuration; a successful query writes no line.
  Logger::Instance()->SetLogTargetUtf8(
      ("file:" + dir.File("guardian.log") + ";size=1048576;backups=10").c_str());
  Logger::Instance()->SetLogLevel(Logger::FINE);
  Logger::Instance()->SetLogFlags(15);
  if (profile) {
    orsa_test::StandInAgent agent;
    Sides sides(agent.port());
    std::vector<double> latencies;
    int not_alive = 0;
    const bool bare = std::string(argv[2]) == "bare";
    const double seconds = Slice(
        queries, [&] { return bare ? sides.bare.Alive() : sides.OursAlive(); }, &latencies,
        &not_alive);
    Row(std::string(argv[2]) + " round trips/s (profile)", queries / seconds);
  } else {
    cpu_set_t all;
    CPU_ZERO(&all);
    sched_getaffinity(0, sizeof(all), &all);
    {
      // The agent, started now, inherits the pinning.
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(sched_getcpu(), &one);
      sched_setaffinity(0, sizeof(one), &one);
      orsa_test::StandInAgent agent;
      Compare("one processor", agent.port(), queries, slices, false);
    }
    sched_setaffinity(0, sizeof(all), &all);
    orsa_test::StandInAgent agent;
    Compare("unpinned", agent.port(), queries / 5, slices * 3, true);
    CompareConnecting(agent.port());
  }
  Logger::Instance()->SetLogTargetUtf8("null:");
  Logger::Instance()->SetLogLevel(Logger::ERROR);
  return 0;
}
