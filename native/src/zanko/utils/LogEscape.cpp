/*
 * Rewrites a caller's text byte by byte so that control bytes and backslashes become printable
 * escapes and cannot break or forge a log line.
 */
#include "zanko/utils/LogEscape.h"

namespace zanko {
namespace utils {

std::string EscapeForLog(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string escaped;
  // Only a lower bound: an escaped byte takes two or four bytes.
  escaped.reserve(text.size());
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          escaped += "\\x";
          // For example, byte 0x1b gives kHex[1] and kHex[11], so "\x1b".
          escaped += kHex[byte >> 4];
          escaped += kHex[byte & 0x0f];
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

}  // namespace utils
}  // namespace zanko
