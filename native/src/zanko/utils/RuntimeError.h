#ifndef ZANKO_UTILS_RUNTIMEERROR_H
#define ZANKO_UTILS_RUNTIMEERROR_H

#include <stdexcept>
#include <string>

namespace zanko {
namespace utils {

// Failures of configuration in the utilities (log target, file spec, log
// file, rotation, date conversion), each with a fixed message.
class RuntimeError : public std::runtime_error {
 public:
  explicit RuntimeError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace utils
}  // namespace zanko

#endif  // ZANKO_UTILS_RUNTIMEERROR_H
