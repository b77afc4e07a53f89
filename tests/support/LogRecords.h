#ifndef ORSA_TESTS_SUPPORT_LOGRECORDS_H
#define ORSA_TESTS_SUPPORT_LOGRECORDS_H

#include <cctype>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace orsa_test {

// True when text starts with a date in the log's layout,
// "Mon, 14 Dec 2026 15:16:04.123 +0000".
inline bool StartsWithDate(const std::string& text) {
  static const std::string shape = "Aaa, 00 Aaa 0000 00:00:00.000 +0000";
  if (text.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    bool fits;
    switch (shape[i]) {
      case 'A': fits = std::isupper(c) != 0; break;
      case 'a': fits = std::islower(c) != 0; break;
      case '0': fits = std::isdigit(c) != 0; break;
      case '+': fits = c == '+' || c == '-'; break;
      default: fits = c == static_cast<unsigned char>(shape[i]);
    }
    if (!fits) return false;
  }
  return true;
}

// One record of a log written with flags 15: its level name, module tag and
// text without the prefixes; a text that held line feeds keeps them. The
// thread id and function name are kept too.
struct LogRecord {
  std::string level;
  std::string module;
  std::string text;
  std::string thread;
  std::string function;
};

namespace log_records_detail {

// Reads "[...] " at `at`, moving past it; false when it is not there.
inline bool SkipBracketed(const std::string& line, std::string::size_type& at,
                          std::string* inside = nullptr) {
  if (line.compare(at, 1, "[") != 0) return false;
  const std::string::size_type close = line.find("] ", at);
  if (close == std::string::npos) return false;
  if (inside != nullptr) *inside = line.substr(at + 1, close - at - 1);
  at = close + 2;
  return true;
}

// "Www, DD Mon YYYY HH:MM:SS.mmm +HHMM LEVEL [module] [tid] [file] [line]
// [function] text": the parts of a line that begins a record.
inline bool ParseHead(const std::string& line, LogRecord& record) {
  std::string::size_type at = 0;
  for (int field = 0; field < 6; ++field) {
    const std::string::size_type blank = line.find(' ', at);
    if (blank == std::string::npos) return false;
    const std::string word = line.substr(at, blank - at);
    if (field == 0 && (word.size() != 4 || word[3] != ',')) return false;
    if (field == 4 && (word.size() != 12 || word[2] != ':' || word[8] != '.')) return false;
    if (field == 5 && (word.size() != 5 || (word[0] != '+' && word[0] != '-'))) return false;
    at = blank + 1;
  }
  const std::string::size_type blank = line.find(' ', at);
  if (blank == std::string::npos) return false;
  record.level = line.substr(at, blank - at);
  at = blank + 1;
  if (!SkipBracketed(line, at, &record.module)) return false;
  if (!SkipBracketed(line, at, &record.thread)) return false;
  for (int prefix = 0; prefix < 2; ++prefix) {
    if (!SkipBracketed(line, at)) return false;
  }
  if (!SkipBracketed(line, at, &record.function)) return false;
  record.text = line.substr(at);
  return true;
}

}  // namespace log_records_detail

// The records of a log file's lines, e.g. ReadLines(path).
inline std::vector<LogRecord> ParseLogRecords(const std::vector<std::string>& lines) {
  std::vector<LogRecord> records;
  for (const std::string& line : lines) {
    LogRecord record;
    if (log_records_detail::ParseHead(line, record)) {
      records.push_back(record);
    } else if (!records.empty()) {
      records.back().text += "\n" + line;
    }
  }
  return records;
}

inline std::vector<LogRecord> ReadLogRecords(const LogCapture& capture) {
  return ParseLogRecords(capture.Lines());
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
