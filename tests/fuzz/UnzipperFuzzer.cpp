// Zip extraction of arbitrary (mostly mutated) archives. Each input is
// written to a file in a private temporary folder and extracted into a
// folder beside it, once keeping the entries' paths as the restorer does and
// once stripping them; the output is removed after each run.
//
// Allowed outcomes: true or false, or a file-system error leaving Unzip (its
// documented behaviour). Nothing may be written outside the output folder,
// and every path reported must lie inside it; anything else is a fault.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <boost/filesystem/exception.hpp>

#include "support/TestSupport.h"
#include "zanko/orsa/utils/Unzipper.h"

namespace {

namespace fs = std::filesystem;
using zanko::orsa::utils::Unzipper;

const char kArchive[] = "in.zip";
const char kOutput[] = "out";

void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

bool HasParentComponent(const std::string& path) {
  return path.find("/../") != std::string::npos ||
         (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
}

// Extraction gives files and folders fixed modes that let their owner remove
// them; anything left over would change what the next input finds.
void Clean(const std::string& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) Fail("cannot clean " + path + ": " + error.message());
}

void ExtractAndCheck(const orsa_test::TempDir& dir, bool strip_paths) {
  const std::string out = dir.File(kOutput);
  std::map<std::string, bool> items;
  try {
    Unzipper::Unzip(items, dir.File(kArchive), out, strip_paths);
  } catch (const boost::filesystem::filesystem_error&) {
  }

  for (const auto& item : items) {
    const std::string& path = item.first;
    if (path != out && path.compare(0, out.size() + 1, out + "/") != 0) {
      Fail("reported outside the output folder: " + path);
    }
    if (HasParentComponent(path)) Fail("reported with a \"..\" component: " + path);
    struct stat info;
    if (item.second && (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))) {
      Fail("reported as a file but is none: " + path);
    }
  }
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name != kArchive && name != kOutput) Fail("written beside the output folder: " + name);
  }
  Clean(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static orsa_test::TempDir dir("orsa-fuzz-unzip");
  orsa_test::WriteFile(dir.File(kArchive),
                       std::string(reinterpret_cast<const char*>(data), size));
  ExtractAndCheck(dir, false);
  ExtractAndCheck(dir, true);
  return 0;
}
