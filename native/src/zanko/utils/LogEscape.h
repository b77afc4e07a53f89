#ifndef ZANKO_UTILS_LOGESCAPE_H
#define ZANKO_UTILS_LOGESCAPE_H

#include <string>
#include <string_view>

namespace zanko {
namespace utils {

// A text that a caller chose (a package path, an application name), made safe
// to stream into a logging statement: a line feed or other control character
// in it could otherwise end the record and start a forged one. A backslash
// becomes "\\", line feed, carriage return and tab become "\n", "\r" and
// "\t", every other byte below 0x20 and 0x7f becomes "\x" and two lower-case
// hex digits; all else, UTF-8 included, stays as it is. The backslash is
// escaped as well so that an escape in the log always stands for one byte.
std::string EscapeForLog(std::string_view text);

}  // namespace utils
}  // namespace zanko

#endif  // ZANKO_UTILS_LOGESCAPE_H
