#ifndef ZANKO_ORSA_UTILS_SHELLQUOTE_H
#define ZANKO_ORSA_UTILS_SHELLQUOTE_H

#include <string>

namespace zanko {
namespace orsa {
namespace utils {

// Makes `path` one word of a /bin/sh command line whatever it holds: the path
// in double quotes, with a backslash before each ", \, $ and ` inside (the
// only characters that keep a meaning between double quotes). Every path that
// any command line of the daemon names goes through here.
std::string QuoteForShell(const std::string& path);

}  // namespace utils
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_UTILS_SHELLQUOTE_H
