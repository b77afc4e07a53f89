#include "zanko/utils/LogEscape.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using zanko::utils::EscapeForLog;

TEST(LogEscapeTest, ControlCharactersAndTheBackslashAreWrittenAsEscapes) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"/opt/pkg/agent-1.2.run", "/opt/pkg/agent-1.2.run"},
      {"line\nfeed", "line\\nfeed"},
      {"a\r\nb", "a\\r\\nb"},
      {"\tx\t", "\\tx\\t"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"\x0b\x0c", "\\x0b\\x0c"},
      // A backslash of the text can never be taken for the start of an escape.
      {"C:\\new", "C:\\\\new"},
      {"\\n", "\\\\n"},
      {"\\\n", "\\\\\\n"},
      // Printable ASCII, blanks and quotes and bytes of UTF-8 stay as they are.
      {" \"$`'~ ", " \"$`'~ "},
      {"caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x80\xa8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.escaped, EscapeForLog(c.text)) << "text of " << c.text.size() << " bytes";
  }
}

TEST(LogEscapeTest, NoByteOfTheResultIsAControlCharacter) {
  std::string every_byte;
  for (int byte = 0; byte < 256; ++byte) every_byte += static_cast<char>(byte);
  for (const char c : EscapeForLog(every_byte)) {
    const unsigned char byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << static_cast<int>(byte);
  }
}

}  // namespace
