// The guardian's service processor on arbitrary request bytes, as a worker
// of the server sees them: one frame's payload in a memory buffer, read with
// the server's protocol, processed message after message while the processor
// succeeds and bytes are left. The handler is the product's, with its work
// handed to fakes: a reboot executor whose command only counts, an installer
// that installs nothing, and a temporary installation folder.
//
// Allowed outcomes: an answer, no answer, or a Thrift exception (malformed
// data) leaving process; anything else (another exception, a sanitizer
// report, a huge allocation, a hang) is a fault.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <thrift/TOutput.h>
#include <thrift/Thrift.h>
#include <thrift/transport/TBufferTransports.h>

#include "IGuardianService.h"
#include "support/TestSupport.h"
#include "zanko/orsa/guardian/RebootExecutor.h"
#include "zanko/orsa/guardian/ipc/ResponderTargets.h"
#include "zanko/orsa/guardian/ipc/thrift/BoundedBinaryProtocol.h"
#include "zanko/orsa/guardian/ipc/thrift/IGuardianServiceHandler.h"

namespace {

namespace wire = zanko::orsa::agent::ipc::thrift;
using apache::thrift::TException;
using apache::thrift::transport::TMemoryBuffer;
using std::chrono::milliseconds;
using zanko::orsa::guardian::RebootExecutor;
using zanko::orsa::guardian::RebootTiming;
using zanko::orsa::guardian::ipc::BoundedBinaryProtocolFactory;
using zanko::orsa::guardian::ipc::ResponderTargets;
using zanko::orsa::utils::InstallTask;

std::atomic<long> reboots{0};

void Quiet(const char*) {}

// Everything that lives across inputs. The reboot executor is new for each
// input: its tasks (and their waiter threads) must not pile up.
struct Service {
  orsa_test::TempDir folder{"orsa-fuzz-processor"};
  std::unique_ptr<RebootExecutor> executor;
  std::shared_ptr<wire::IGuardianServiceProcessor> processor;
  BoundedBinaryProtocolFactory protocols;

  Service() {
    orsa_test::WriteFile(folder.File(".version"), "1.2.3.4\n");
    ResponderTargets targets;
    targets.reboot_executor = [this]() -> RebootExecutor& { return *executor; };
    // Installs the leading items that name a package, as the installer stops
    // at its first failure; runs nothing.
    targets.install = [](const InstallTask& task) {
      int installed = 0;
      for (const auto& item : task.items) {
        if (item.install_package.empty()) break;
        ++installed;
      }
      return installed;
    };
    targets.installation_folder = [this] { return folder.path(); };
    processor = std::make_shared<wire::IGuardianServiceProcessor>(
        std::make_shared<IGuardianServiceHandler>(targets));
    // "received invalid message type" on every such input is noise here.
    apache::thrift::GlobalOutput.setOutputFunction(&Quiet);
  }

  static RebootExecutor* NewExecutor() {
    RebootTiming timing;
    timing.delay_unit = milliseconds(0);
    timing.lookup_pause = milliseconds(0);
    timing.cancel_pause = milliseconds(0);
    timing.task_end_wait = milliseconds(0);
    return new RebootExecutor(
        [](const std::string&) {
          ++reboots;
          return 0;
        },
        timing);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service service;
  service.executor.reset(Service::NewExecutor());

  auto in = std::make_shared<TMemoryBuffer>(const_cast<std::uint8_t*>(data),
                                            static_cast<std::uint32_t>(size),
                                            TMemoryBuffer::OBSERVE);
  auto out = std::make_shared<TMemoryBuffer>();
  auto input = service.protocols.getProtocol(in);
  auto output = service.protocols.getProtocol(out);
  while (in->available_read() > 0) {
    const std::uint32_t left = in->available_read();
    out->resetBuffer();
    try {
      if (!service.processor->process(input, output, nullptr)) break;
    } catch (const TException&) {
      break;
    }
    // The server would call it again on the same bytes for ever.
    if (in->available_read() >= left) {
      std::fprintf(stderr, "process succeeded without reading the request\n");
      std::abort();
    }
  }
  service.executor.reset();
  return 0;
}
