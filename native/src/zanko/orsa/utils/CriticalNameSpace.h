#ifndef ZANKO_ORSA_UTILS_CRITICALNAMESPACE_H
#define ZANKO_ORSA_UTILS_CRITICALNAMESPACE_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zanko {
namespace orsa {
namespace utils {

// Serialises work on resources known only by name. A caller that requires a
// held name blocks until a release hands the name over to it; the table keeps
// a record only while someone holds or waits for the name. Names are not
// re-entrant, and each RequireName is followed by exactly one ReleaseName of
// the same name by the same caller. Any thread may call both.
class CriticalNameSpace {
 public:
  // false: names are lower-cased (A-Z only) before use.
  explicit CriticalNameSpace(bool case_sensitive);
  CriticalNameSpace(const CriticalNameSpace&) = delete;
  CriticalNameSpace& operator=(const CriticalNameSpace&) = delete;

  // Returns once the caller holds `name`; no time-out.
  void RequireName(const std::string& name);
  // false: nobody held or awaited the name, nothing changed.
  bool ReleaseName(const std::string& name);

 private:
  struct CriticalNameUtility {
    std::uint64_t count = 0;  // holder and waiters
    std::shared_ptr<std::condition_variable> cond;
    std::uint64_t handovers = 0;  // releases not yet taken up by a waiter; 0 or 1
  };

  std::string Normalise(const std::string& name) const;

  const bool case_sensitive_;
  std::map<std::string, CriticalNameUtility> names_;
  std::mutex mutex_;  // guards names_ and every record; only the logger's lock is taken inside
};

}  // namespace utils
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_UTILS_CRITICALNAMESPACE_H
