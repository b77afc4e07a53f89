#include "zanko/orsa/guardian/OrsaGuardian.h"

#include <cstdio>

#include "zanko/utils/Logger.h"

namespace zanko {
namespace orsa {
namespace guardian {

using zanko::utils::Logger;

namespace {
const char kModule[] = " Guardian  ";
const int kLogFileSize = 1048576;
const int kLogBackups = 10;
const unsigned int kAllPrefixes = Logger::FLAG_THREAD_ID | Logger::FLAG_FILE |
                                  Logger::FLAG_LINE | Logger::FLAG_FUNCTION;
}  // namespace

OrsaGuardian& OrsaGuardian::GetInstance() {
  static OrsaGuardian instance;
  return instance;
}

OrsaGuardian::OrsaGuardian(const std::string& log_folder)
    : log_target_("file:" + log_folder + "/guardian.log") {
  char options[128];
  std::snprintf(options, sizeof options, ";size=%d;backups=%d", kLogFileSize, kLogBackups);
  try {
    const std::string target = log_target_ + options;
    Logger::Instance()->SetLogTargetUtf8(target.c_str());
    Logger::Instance()->SetLogLevel(Logger::FINE);
    Logger::Instance()->SetLogFlags(kAllPrefixes);
  } catch (const zanko::utils::RuntimeError& error) {
    // Start-up goes on without a log: the guardian's work matters more.
    std::printf("error:%s", error.what());
  }
}

int OrsaGuardian::Start() {
  ZLOG(Logger::DETAIL, kModule, "enter");
  ZLOG(Logger::DETAIL, kModule, "exit");
  return 0;
}

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
