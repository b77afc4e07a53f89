/*
 * Wraps a path in double quotes for /bin/sh, backslash-escaping the four characters that keep
 * meaning inside them.
 */
#include "zanko/orsa/utils/ShellQuote.h"

namespace zanko {
namespace orsa {
namespace utils {

std::string QuoteForShell(const std::string& path) {
  std::string quoted;
  // Two extra bytes for the quotes; each escape grows the string past this.
  quoted.reserve(path.size() + 2);
  quoted += '"';
  for (char c : path) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') {
      quoted += '\\';
    }
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace utils
}  // namespace orsa
}  // namespace zanko
