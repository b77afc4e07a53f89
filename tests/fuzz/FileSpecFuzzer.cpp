// The file log target's spec parser on arbitrary text. The input is taken as
// the C string the logger hands over (up to its first NUL byte); only the
// parser runs, nothing is opened.
//
// Allowed outcomes: a RuntimeError for a bad option, or a spec that keeps the
// parser's promises (checked below); anything else is a fault.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zanko/utils/FileLoggerImpl.h"
#include "zanko/utils/RuntimeError.h"

namespace {

using zanko::utils::FileLoggerImpl;

void Fail(const std::string& text, const char* what) {
  std::fprintf(stderr, "spec \"%s\": %s\n", text.c_str(), what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = bytes.substr(0, bytes.find('\0'));

  FileLoggerImpl::FileSpec spec;
  try {
    spec = FileLoggerImpl::ParseFileName(text.c_str());
  } catch (const zanko::utils::RuntimeError&) {
    return 0;
  }

  const std::string::size_type options = text.find(';');
  if (spec.file_name != text.substr(0, options)) Fail(text, "file name is not the text before ';'");
  if (spec.max_size > static_cast<std::uint64_t>(FileLoggerImpl::kMaxSpecValue)) {
    Fail(text, "size beyond the largest accepted");
  }
  if (spec.backups < 0 || spec.backups > FileLoggerImpl::kMaxSpecValue) {
    Fail(text, "backups out of range");
  }
  if (options == std::string::npos && (spec.max_size != FileLoggerImpl::kDefaultMaxSize ||
                                       spec.backups != FileLoggerImpl::kDefaultBackups)) {
    Fail(text, "options read from a spec without ';'");
  }
  return 0;
}
