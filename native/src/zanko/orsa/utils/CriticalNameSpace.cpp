/*
 * Serialises callers by name, keeping one record per name in names_, guarded by mutex_.
 * RequireName creates the record for the first caller, who holds the name at once. A later caller
 * counts itself in and sleeps on the record's condition variable until a release leaves a
 * handover. ReleaseName takes one off the count and then either erases the record or leaves one
 * handover and wakes a waiter.
 */
#include "zanko/orsa/utils/CriticalNameSpace.h"

#include <cctype>

#include "zanko/orsa/utils/LogModules.h"
#include "zanko/utils/LogEscape.h"
#include "zanko/utils/Logger.h"

namespace zanko {
namespace orsa {
namespace utils {

using zanko::utils::EscapeForLog;
using zanko::utils::Logger;

CriticalNameSpace::CriticalNameSpace(bool case_sensitive) : case_sensitive_(case_sensitive) {}

std::string CriticalNameSpace::Normalise(const std::string& name) const {
  std::string key = name;
  if (!case_sensitive_) {
    for (char& c : key) {
      // Passed through unsigned char, because std::tolower of a negative char value is undefined.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return key;
}

void CriticalNameSpace::RequireName(const std::string& name) {
  ZLOG(Logger::DETAIL, kUtilsModule, "enter");
  const std::string key = Normalise(name);
  std::unique_lock<std::mutex> lock(mutex_);

  auto found = names_.find(key);
  if (found == names_.end()) {
    CriticalNameUtility record;
    record.count = 1;
    record.cond = std::make_shared<std::condition_variable>();
    names_.emplace(key, std::move(record));
    ZLOG(Logger::INFO, kUtilsModule, "no need to wait");
  } else {
    // The record outlives this wait: its count includes this caller.
    CriticalNameUtility& record = found->second;
    ++record.count;
    ZLOG(Logger::INFO, kUtilsModule, "wait and cur number:" << record.count);
    const std::shared_ptr<std::condition_variable> cond = record.cond;
    // The wait tests handovers rather than trusting the wake-up itself: a spurious wake-up finds 0
    // and sleeps again, and only one of several woken waiters can take each handover.
    cond->wait(lock, [&record] { return record.handovers > 0; });
    --record.handovers;
  }
  ZLOG(Logger::DETAIL, kUtilsModule, "exit");
}

bool CriticalNameSpace::ReleaseName(const std::string& name) {
  ZLOG(Logger::DETAIL, kUtilsModule, "enter");
  const std::string key = Normalise(name);
  std::lock_guard<std::mutex> lock(mutex_);

  auto found = names_.find(key);
  if (found == names_.end()) {
    ZLOG(Logger::WARNING, kUtilsModule, "exit. find no one for " << EscapeForLog(key));
    return false;
  }
  CriticalNameUtility& record = found->second;
  // For example, holder A and waiters B and C give a count of 3. A's release leaves 2, sets
  // handovers to 1 and wakes one waiter, which takes the handover and now holds the name.
  --record.count;
  if (record.count == 0) {
    ZLOG(Logger::INFO, kUtilsModule, "no one waiting, so erase record for " << EscapeForLog(key));
    // Erased only at 0, since a counted waiter still refers to this record from inside its wait.
    names_.erase(found);
  } else {
    ZLOG(Logger::INFO, kUtilsModule,
         "the number waiting is :" << record.count << ", so notify one to install");
    ++record.handovers;
    record.cond->notify_one();
  }
  ZLOG(Logger::DETAIL, kUtilsModule, "exit");
  return true;
}

}  // namespace utils
}  // namespace orsa
}  // namespace zanko
