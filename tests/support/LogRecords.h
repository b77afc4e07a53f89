#ifndef ORSA_TESTS_SUPPORT_LOGRECORDS_H
#define ORSA_TESTS_SUPPORT_LOGRECORDS_H

#include <regex>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace orsa_test {

// One record of a log written with flags 15: its level name, module tag and
// text without the prefixes; a text that held line feeds keeps them.
struct LogRecord {
  std::string level;
  std::string module;
  std::string text;
};

inline std::vector<LogRecord> ReadLogRecords(const LogCapture& capture) {
  static const std::regex kHead(
      R"(^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d\.\d{3} [+-]\d{4} (\w+) \[([^\]]*)\] )"
      R"(\[\d+\] \[[^\]]*\] \[\d+\] \[[^\]]*\] (.*)$)");
  std::vector<LogRecord> records;
  for (const std::string& line : capture.Lines()) {
    std::smatch head;
    if (std::regex_match(line, head, kHead)) {
      records.push_back({head[1], head[2], head[3]});
    } else if (!records.empty()) {
      records.back().text += "\n" + line;
    }
  }
  return records;
}

// The texts of the records of one module, in order.
inline std::vector<std::string> ModuleTexts(const LogCapture& capture, const std::string& module) {
  std::vector<std::string> texts;
  for (const LogRecord& record : ReadLogRecords(capture)) {
    if (record.module == module) texts.push_back(record.text);
  }
  return texts;
}

}  // namespace orsa_test

#endif  // ORSA_TESTS_SUPPORT_LOGRECORDS_H
