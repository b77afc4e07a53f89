/*
 * Drives the process-wide logger through its public calls and the ZLOG statement, then reads back
 * the lines it wrote to a file or to captured standard error. A fixture resets target, level and
 * flags around each test, so every test starts from the null target at level ERROR with no flags.
 * Static objects probe the logger before main and, in a forked child, after it. Helper types make
 * a statement's stream output log, fail or throw, to test how the text of a line is built.
 */
#include "zanko/utils/Logger.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iomanip>
#include <new>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/LogRecords.h"
#include "support/TestSupport.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zanko::utils::Logger;
using zanko::utils::RuntimeError;

namespace {

// What a fresh logger looked like while this file's statics were built.
struct StaticInitProbe {
  // Each default is the opposite of what the test at the start of the fixture expects, so a
  // constructor that returns early makes that test fail.
  bool instance_exists = false;
  bool error_needed = false;
  bool warning_needed = true;
  Logger::Level level = Logger::ALL;
  StaticInitProbe() {
    Logger* logger = Logger::Instance();
    instance_exists = logger != nullptr;
    if (logger == nullptr) return;
    error_needed = logger->IsLogNeeded(Logger::ERROR, "UTILS");
    warning_needed = logger->IsLogNeeded(Logger::WARNING, "UTILS");
    level = logger->GetLogLevel();
    // Exercises logging before main; the fresh logger writes nowhere, so no test sees this line.
    ZLOG(Logger::ERROR, "UTILS", "logged during static initialisation");
  }
};
const StaticInitProbe static_init_probe;

// Logs from its destructor during static destruction, in a forked child only.
bool log_at_teardown = false;
// Defined after static_init_probe and so destroyed before it; the parent never sets
// log_at_teardown, so only a child that sets it logs here.
struct TeardownLogger {
  ~TeardownLogger() {
    if (log_at_teardown) ZLOG(Logger::ERROR, "UTILS", "logged during static destruction");
  }
};
const TeardownLogger teardown_logger;

// Matches a whole line: date, level name, bracketed module, text.
MATCHER_P3(IsLine, level, module, text,
           "is a line \"<date> " + std::string(level) + " [" + std::string(module) + "] " +
               std::string(text) + "\"") {
  // The first 35 characters are left to StartsWithDate; everything after them must match exactly,
  // starting with the space before the level name.
  const size_t date_size = 35;
  return orsa_test::StartsWithDate(arg) &&
         arg.substr(date_size) ==
             " " + std::string(level) + " [" + std::string(module) + "] " + std::string(text);
}

// Every test starts from the state of a fresh logger and leaves it so.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // The target goes to null: first, so that the level change after it is announced, if at all, to
  // the null target rather than to a file a test reads.
  static void Reset() {
    Logger::Instance()->SetLogTargetUtf8("null:");
    Logger::Instance()->SetLogLevel(Logger::ERROR);
    Logger::Instance()->SetLogFlags(0);
  }
  Logger& logger() { return *Logger::Instance(); }
  std::string LogFile() const { return dir_.File("test.log"); }
  // Options follow the path directly, as in UseLogFile(";size=1M,backups=3").
  void UseLogFile(const std::string& options = "") {
    logger().SetLogTargetUtf8(("file:" + LogFile() + options).c_str());
  }
  std::vector<std::string> LogLines() const { return orsa_test::ReadLines(LogFile()); }

  orsa_test::TempDir dir_;
};

// Before main the logger already had level ERROR, so ERROR was needed and WARNING was not.
TEST_F(LoggerTest, ExistsDuringStaticInitialisationWithTheFreshSettings) {
  EXPECT_TRUE(static_init_probe.instance_exists);
  EXPECT_TRUE(static_init_probe.error_needed);
  EXPECT_FALSE(static_init_probe.warning_needed);
  EXPECT_EQ(Logger::ERROR, static_init_probe.level);
}

TEST_F(LoggerTest, FreshLoggerWritesNowhere) {
  orsa_test::OutputCapture err(STDERR_FILENO);
  logger().Log(Logger::FATAL, "UTILS", "into the void");
  ZLOG(Logger::ERROR, "UTILS", "into the void");
  err.Restore();
  EXPECT_THAT(err.Lines(), ElementsAre());
}

// Only one line appears: the console opens at ERROR, which filters its AUDIT opening lines; the
// switch to INFO is announced at AUDIT, which INFO admits; the switch back to ERROR filters its
// own announcement.
TEST_F(LoggerTest, ConsoleTargetAtLevelErrorAnnouncesOnlyTheLevelChange) {
  orsa_test::OutputCapture err(STDERR_FILENO);
  logger().SetLogTargetUtf8("console:");
  logger().SetLogLevel(Logger::INFO);
  logger().SetLogLevel(Logger::ERROR);  // closes silently below
  logger().SetLogTargetUtf8("null:");
  err.Restore();
  EXPECT_THAT(err.Lines(),
              ElementsAre(IsLine("AUDIT", "zanko::utils::Logger", "Log level set to INFO")));
}

// The level is raised before the console opens, so both opening lines are written; the ERROR line
// that follows goes to the null target and never reaches standard error.
TEST_F(LoggerTest, OpeningAndClosingLinesOfTheConsoleTarget) {
  logger().SetLogLevel(Logger::INFO);
  orsa_test::OutputCapture err(STDERR_FILENO);
  logger().SetLogTargetUtf8("console:");
  logger().SetLogTargetUtf8("null:");
  logger().Log(Logger::ERROR, "UTILS", "to the null target");
  err.Restore();
  EXPECT_THAT(err.Lines(),
              ElementsAre(IsLine("AUDIT", "zanko::utils::Logger",
                                 "Log successfully opened for \"console:\""),
                          IsLine("AUDIT", "zanko::utils::Logger", "Current log level is INFO"),
                          IsLine("AUDIT", "zanko::utils::Logger", "Console logger closed")));
}

// AUDIT is enough for the opening and closing lines; the opening line quotes the whole target
// string, options included.
TEST_F(LoggerTest, FileTargetNamesItsWholeTargetStringAndClosesWithALine) {
  logger().SetLogLevel(Logger::AUDIT);
  UseLogFile(";size=1M,backups=3");
  logger().SetLogTargetUtf8("null:");
  EXPECT_THAT(LogLines(),
              ElementsAre(IsLine("AUDIT", "zanko::utils::Logger",
                                 "Log successfully opened for \"file:" + LogFile() +
                                     ";size=1M,backups=3\""),
                          IsLine("AUDIT", "zanko::utils::Logger", "Current log level is AUDIT"),
                          IsLine("AUDIT", "zanko::utils::Logger", "File logger closed")));
}

// WARNING filters the AUDIT lines that open and close a target, so no line is expected.
TEST_F(LoggerTest, BelowAuditTheTargetChangesSilently) {
  logger().SetLogLevel(Logger::WARNING);
  UseLogFile();
  logger().SetLogTargetUtf8("null:");
  EXPECT_THAT(LogLines(), ElementsAre());
}

TEST_F(LoggerTest, UnsupportedTargetsLeaveTheOldTargetLevelAndFlags) {
  // Each string differs from an accepted target by case, a trailing character, a doubled scheme, a
  // missing colon or an unknown scheme.
  const std::string targets[] = {"null:x", "console: ", "console:console:", "Null:", "NULL:",
                                 "",       "null",      "console",          "File:x", "stdout:"};
  UseLogFile();
  logger().SetLogLevel(Logger::DETAIL);
  logger().SetLogFlags(Logger::FLAG_LINE);
  for (const std::string& target : targets) {
    SCOPED_TRACE("target \"" + target + "\"");
    try {
      logger().SetLogTargetUtf8(target.c_str());
      ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& error) {
      // The message repeats the rejected target exactly as it was given.
      EXPECT_EQ("Unsupported log target: " + target, error.what());
    }
    EXPECT_EQ(Logger::DETAIL, logger().GetLogLevel());
  }
  // FLAG_LINE prints the number of the line holding ZLOG, so it is taken from the line just below.
  const int line = __LINE__ + 1;
  ZLOG(Logger::DETAIL, "UTILS", "still here");
  EXPECT_THAT(LogLines().back(),
              IsLine("DETAIL", "UTILS", "[" + std::to_string(line) + "] still here"));
}

TEST_F(LoggerTest, AFileTargetThatCannotBeBuiltLeavesTheOldOne) {
  struct Case {
    std::string spec;
    std::string message;
  };
  // One path lies under directories that do not exist; the other asks for a negative size.
  const std::string missing = dir_.File("no/such/dir/x.log;size=1K");
  const std::string bad_size = dir_.File("bad.log") + ";size=-1";
  const Case cases[] = {
      {missing, "`" + missing + "' cannot be opened"},
      {bad_size, "Size should be non-negative number"},
  };
  UseLogFile();
  logger().SetLogLevel(Logger::INFO);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    try {
      logger().SetLogTargetUtf8(("file:" + c.spec).c_str());
      ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(c.message, error.what());
    }
  }
  struct stat info;
  // bad.log must not exist, so the size is rejected before any file is created.
  EXPECT_NE(0, ::stat(dir_.File("bad.log").c_str(), &info)) << "nothing may be opened";
  logger().Log(Logger::INFO, "UTILS", "after the failures");
  EXPECT_THAT(LogLines().back(), IsLine("INFO", "UTILS", "after the failures"));
}

TEST_F(LoggerTest, LevelAndFlagsSurviveAChangeOfTarget) {
  logger().SetLogLevel(Logger::FINE);
  logger().SetLogFlags(Logger::FLAG_FUNCTION);
  {
    // keeps the console target's lines out of the test output
    orsa_test::OutputCapture err(STDERR_FILENO);
    // Opening the console at FINE writes its lines to standard error; the capture keeps them there
    // until the file target replaces it.
    logger().SetLogTargetUtf8("console:");
    UseLogFile();
  }
  EXPECT_EQ(Logger::FINE, logger().GetLogLevel());
  // With FLAG_FUNCTION alone, only "[Run]" comes before the text; the file and line given to LogEx
  // are not printed.
  logger().LogEx(Logger::FINE, "UTILS", "f.cpp", 3, "Run", "text");
  EXPECT_THAT(LogLines().back(), IsLine("FINE", "UTILS", "[Run] text"));
}

TEST_F(LoggerTest, ALineIsWrittenExactlyWhenItsLevelIsAtMostTheCurrentOne) {
  const Logger::Level levels[] = {Logger::FATAL,  Logger::ERROR, Logger::WARNING,
                                  Logger::AUDIT,  Logger::INFO,  Logger::DETAIL,
                                  Logger::FINE,   Logger::FINEST};
  UseLogFile();
  for (Logger::Level current : levels) {
    logger().SetLogLevel(current);
    for (Logger::Level level : levels) {
      // The levels are listed from FATAL to FINEST, so level <= current means a line is needed
      // exactly when it is no more verbose than the current level.
      EXPECT_EQ(level <= current, logger().IsLogNeeded(level, "UTILS"))
          << "level " << level << " at " << current;
    }
  }
  // The level names, and the filter applied by Log at WARNING.
  logger().SetLogLevel(Logger::ALL);
  // Earlier SetLogLevel calls wrote AUDIT announcements to the file, so counting starts after
  // them.
  const size_t before = LogLines().size();
  for (Logger::Level level : levels) logger().Log(level, "UTILS", "all");
  logger().SetLogLevel(Logger::WARNING);
  for (Logger::Level level : levels) logger().Log(level, "UTILS", "warning");
  std::vector<std::string> lines = LogLines();
  // At ALL all 8 lines are written; switching to WARNING filters its own AUDIT announcement, and
  // only FATAL, ERROR and WARNING pass: 8 + 3.
  ASSERT_EQ(before + 8u + 3u, lines.size());
  const char* names[] = {"FATAL", "ERROR", "WARNING", "AUDIT", "INFO", "DETAIL", "FINE", "FINEST"};
  for (size_t i = 0; i < 8; ++i) EXPECT_THAT(lines[before + i], IsLine(names[i], "UTILS", "all"));
  EXPECT_THAT(lines[before + 8], IsLine("FATAL", "UTILS", "warning"));
  EXPECT_THAT(lines[before + 9], IsLine("ERROR", "UTILS", "warning"));
  EXPECT_THAT(lines[before + 10], IsLine("WARNING", "UTILS", "warning"));
}

TEST_F(LoggerTest, FlagsSelectThePrefixesInBitOrder) {
  const std::string tid = std::to_string(::syscall(SYS_gettid));
  struct Case {
    unsigned int flags;
    std::string text;
  };
  // Prefixes always come in the order thread id, file, line, function, whatever the order of the
  // flags: FLAG_LINE | FLAG_FILE still puts the file first. 15 sets all four, while the high bits
  // 16, 32 and 0x80000000 add nothing; Log, which has no call site, writes no prefix under any
  // flags.
  const Case cases[] = {
      {0, "text"},
      {Logger::FLAG_THREAD_ID, "[" + tid + "] text"},
      {Logger::FLAG_FILE, "[src/a.cpp] text"},
      {Logger::FLAG_LINE, "[42] text"},
      {Logger::FLAG_FUNCTION, "[Run] text"},
      {Logger::FLAG_LINE | Logger::FLAG_FILE, "[src/a.cpp] [42] text"},
      {15, "[" + tid + "] [src/a.cpp] [42] [Run] text"},
      {16 | 32 | 0x80000000u, "text"},
      {0xffffffffu, "[" + tid + "] [src/a.cpp] [42] [Run] text"},
  };
  UseLogFile();
  for (const Case& c : cases) {
    logger().SetLogFlags(c.flags);
    logger().LogEx(Logger::ERROR, "UTILS", "src/a.cpp", 42, "Run", "text");
    logger().Log(Logger::ERROR, "UTILS", "plain");
    std::vector<std::string> lines = LogLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines[lines.size() - 2], IsLine("ERROR", "UTILS", c.text)) << "flags " << c.flags;
    EXPECT_THAT(lines.back(), IsLine("ERROR", "UTILS", "plain")) << "flags " << c.flags;
  }
}

TEST_F(LoggerTest, TheStatementPrintsTheCallSiteAndTheModuleTagAsGiven) {
  UseLogFile();
  logger().SetLogFlags(15);
  const int line = __LINE__ + 1;
  // The module tag is printed with its blanks; the function prefix is TestBody, the function the
  // test body runs in.
  ZLOG(Logger::ERROR, " Guardian  ", "count:" << 3 << " name:" << std::string("agent"));
  EXPECT_THAT(LogLines().back(),
              IsLine("ERROR", " Guardian  ",
                     "[" + std::to_string(::syscall(SYS_gettid)) + "] [" + __FILE__ + "] [" +
                         std::to_string(line) + "] [TestBody] count:3 name:agent"));
}

// Reset left the level at ERROR, so the WARNING statement must skip its stream expression; piece()
// counts how often it runs.
TEST_F(LoggerTest, TheStatementBuildsNoTextForADisabledLevel) {
  UseLogFile();
  int evaluated = 0;
  auto piece = [&evaluated] { return ++evaluated; };
  ZLOG(Logger::WARNING, "UTILS", "value " << piece());
  EXPECT_EQ(0, evaluated);
  ZLOG(Logger::ERROR, "UTILS", "value " << piece());
  EXPECT_EQ(1, evaluated);
  EXPECT_THAT(LogLines(), ElementsAre(IsLine("ERROR", "UTILS", "value 1")));
}

// A statement's stream is reused by the thread's next statement: nothing one
// statement does to it may show in the next.
std::ostream& SetFailBit(std::ostream& stream) {
  stream.setstate(std::ios_base::failbit);
  return stream;
}

TEST_F(LoggerTest, EveryStatementStartsFromAFreshStream) {
  UseLogFile();
  // 0xff comes from hex and showbase; the next line shows both gone, with 3.14159265 printed in
  // the default six digits as 3.14159.
  ZLOG(Logger::ERROR, "UTILS", std::hex << std::showbase << 255);
  ZLOG(Logger::ERROR, "UTILS", 255 << " " << 3.14159265 << " " << true);
  ZLOG(Logger::ERROR, "UTILS", std::setprecision(2) << std::fixed << std::boolalpha << 2.5);
  ZLOG(Logger::ERROR, "UTILS", 255 << " " << 3.14159265 << " " << true);
  // Fill and left alignment pad 7 to "7*****"; the next statement has a width of 3 with the
  // default right alignment and space fill, giving " ab".
  ZLOG(Logger::ERROR, "UTILS", std::setfill('*') << std::left << std::setw(6) << 7);
  ZLOG(Logger::ERROR, "UTILS", std::setw(3) << "ab");
  // After the failbit, " never" is dropped but "cut" is written; the following statement is
  // printed whole.
  ZLOG(Logger::ERROR, "UTILS", "cut" << SetFailBit << " never");
  ZLOG(Logger::ERROR, "UTILS", "whole " << 1);
  EXPECT_THAT(LogLines(), ElementsAre(IsLine("ERROR", "UTILS", "0xff"),
                                      IsLine("ERROR", "UTILS", "255 3.14159 1"),
                                      IsLine("ERROR", "UTILS", "2.50"),
                                      IsLine("ERROR", "UTILS", "255 3.14159 1"),
                                      IsLine("ERROR", "UTILS", "7*****"),
                                      IsLine("ERROR", "UTILS", " ab"),
                                      IsLine("ERROR", "UTILS", "cut"),
                                      IsLine("ERROR", "UTILS", "whole 1")));
}

// A value whose output operator logs: its own line is written whole while the
// statement that prints the value is being built, and neither text mixes
// into the other.
struct LogsWhilePrinted {
  int depth;
};
std::ostream& operator<<(std::ostream& stream, const LogsWhilePrinted& value) {
  // Depth 2 logs "inner 2", and building that line logs "inner 1" first, so the lines come out
  // inner 1, inner 2, then the outer line.
  if (value.depth > 0) {
    ZLOG(Logger::ERROR, "UTILS", "inner " << value.depth << " " << LogsWhilePrinted{value.depth - 1});
  }
  return stream << "value" << value.depth;
}

TEST_F(LoggerTest, AValueThatLogsWhilePrintedGetsALineOfItsOwn) {
  UseLogFile();
  logger().SetLogFlags(Logger::FLAG_LINE);
  const int line = __LINE__ + 1;
  ZLOG(Logger::ERROR, "UTILS", "outer " << LogsWhilePrinted{2} << " end");
  const std::string at = "[" + std::to_string(line) + "] ";
  // The inner lines carry the line-number prefix of the ZLOG inside the output operator, so only
  // their text is matched.
  EXPECT_THAT(LogLines(), ElementsAre(HasSubstr("] inner 1 value0"), HasSubstr("] inner 2 value1"),
                                      IsLine("ERROR", "UTILS", at + "outer value2 end")));
}

TEST_F(LoggerTest, AForkedChildPrintsItsOwnThreadId) {
  UseLogFile();
  logger().SetLogFlags(Logger::FLAG_THREAD_ID);
  ZLOG(Logger::ERROR, "UTILS", "parent");
  // The child's single thread has an id equal to the pid returned to the parent, which the
  // expected child line uses.
  const pid_t child = ::fork();
  if (child == 0) {
    // _exit ends the child without running exit handlers or destroying statics.
    ZLOG(Logger::ERROR, "UTILS", "child");
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ZLOG(Logger::ERROR, "UTILS", "parent again");
  const std::string parent = "[" + std::to_string(::syscall(SYS_gettid)) + "] ";
  EXPECT_THAT(LogLines(), ElementsAre(IsLine("ERROR", "UTILS", parent + "parent"),
                                      IsLine("ERROR", "UTILS",
                                             "[" + std::to_string(child) + "] child"),
                                      IsLine("ERROR", "UTILS", parent + "parent again")));
}

struct ThrowsBadAlloc {};
std::ostream& operator<<(std::ostream& stream, const ThrowsBadAlloc&) {
  throw std::bad_alloc();
  return stream;
}

TEST_F(LoggerTest, OutOfMemoryInAStatementIsReportedWithoutPrefixes) {
  UseLogFile();
  logger().SetLogFlags(15);
  // The FATAL statement builds its text, hits bad_alloc, and gets one ERROR line naming the
  // exception with the module kept, but none of the 15 flags' prefixes.
  ZLOG(Logger::INFO, " Ipc  ", "never " << ThrowsBadAlloc());  // level too low: not built
  ZLOG(Logger::FATAL, " Ipc  ", "never " << ThrowsBadAlloc());
  EXPECT_THAT(LogLines(), ElementsAre(IsLine("ERROR", " Ipc  ",
                                             "Exception `std::bad_alloc' occurred when logging")));
}

TEST_F(LoggerTest, LogFunctionFormatsAndCutsAt511Characters) {
  UseLogFile();
  logger().SetLogFlags(15);
  const std::string long_text(600, 'x');
  const std::string tail = "0123456789";
  // 610 characters of text are cut to 511, so the tail never shows; log writes no prefixes even
  // with all flags set.
  zanko::utils::log(Logger::ERROR, "UTILS", "%s%s", long_text.c_str(), tail.c_str());
  zanko::utils::log(Logger::ERROR, "UTILS", "n=%d s=%s", 7, "seven");
  // The level is still ERROR, so this WARNING line is filtered out.
  zanko::utils::log(Logger::WARNING, "UTILS", "filtered");
  EXPECT_THAT(LogLines(), ElementsAre(IsLine("ERROR", "UTILS", std::string(511, 'x')),
                                      IsLine("ERROR", "UTILS", "n=7 s=seven")));
}

// The target's rotation fails on every line: the backup to be removed is a
// folder that is not empty.
class LoggerRotationErrorTest : public LoggerTest {
 protected:
  // Size 1 forces a rotation on every line, and with one backup the rotation must remove
  // test.log.1, a non-empty folder, which fails.
  void SetUp() override {
    LoggerTest::SetUp();
    ASSERT_EQ(0, ::mkdir((LogFile() + ".1").c_str(), 0700));
    orsa_test::WriteFile(LogFile() + ".1/keep", "x");
    UseLogFile(";size=1;backups=1");
  }
};

// Both write their line and then swallow the rotation error.
TEST_F(LoggerRotationErrorTest, TheStatementAndTheLogFunctionDropIt) {
  EXPECT_NO_THROW(ZLOG(Logger::ERROR, "UTILS", "statement"));
  EXPECT_NO_THROW(zanko::utils::log(Logger::ERROR, "UTILS", "function"));
  EXPECT_THAT(LogLines(), ElementsAre(IsLine("ERROR", "UTILS", "statement"),
                                      IsLine("ERROR", "UTILS", "function")));
}

// Log writes the line before it throws; SetLogLevel both changes the level and writes its
// announcement before it throws.
TEST_F(LoggerRotationErrorTest, LogAndSetLogLevelPassItOnAfterWriting) {
  try {
    logger().Log(Logger::ERROR, "UTILS", "direct");
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ("Remove file error", error.what());
  }
  EXPECT_THROW(logger().SetLogLevel(Logger::INFO), RuntimeError);
  EXPECT_EQ(Logger::INFO, logger().GetLogLevel());
  EXPECT_THAT(LogLines(),
              ElementsAre(IsLine("ERROR", "UTILS", "direct"),
                          IsLine("AUDIT", "zanko::utils::Logger", "Log level set to INFO")));
}

// Runs body in a child process that ends through exit(), so the statics are
// destroyed; returns the child's exit status.
int RunInChildThenExit(const std::function<void()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    body();
    std::exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The target opens at level ERROR, so no opening lines appear; raising the level to AUDIT writes
// lines[0], then teardown_logger writes its line before the target closes with the last.
TEST_F(LoggerTest, LogsDuringStaticDestructionAndClosesTheTargetAtExit) {
  const std::string path = LogFile();
  EXPECT_EQ(0, RunInChildThenExit([&path] {
              Logger::Instance()->SetLogTargetUtf8(("file:" + path).c_str());
              Logger::Instance()->SetLogLevel(Logger::AUDIT);
              log_at_teardown = true;
            }));
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_THAT(lines[1], IsLine("ERROR", "UTILS", "logged during static destruction"));
  EXPECT_THAT(lines[2], IsLine("AUDIT", "zanko::utils::Logger", "File logger closed"));
}

}  // namespace
