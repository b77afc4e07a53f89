#include "zanko/utils/FileLoggerImpl.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/LogRecords.h"
#include "support/TestSupport.h"
#include "zanko/orsa/utils/LinuxUtils.h"

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::Lt;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using zanko::orsa::utils::LinuxUtils;
using zanko::utils::FileLoggerImpl;
using zanko::utils::Logger;
using zanko::utils::RuntimeError;

namespace {

// ---- file spec

TEST(FileSpecTest, ReadsPathSizeAndBackups) {
  struct Case {
    const char* spec;
    const char* file_name;
    uint64_t max_size;
    int64_t backups;
  };
  const Case cases[] = {
      {"app.log", "app.log", 52428800, 2},
      {"app.log;", "app.log", 52428800, 2},
      {"app.log;size=10K", "app.log", 10240, 2},
      {"app.log;size=10k,backups=3", "app.log", 10240, 3},
      {"app.log;backups=3,size=1M", "app.log", 1048576, 3},
      {"app.log;size=10K;backups=3", "app.log", 10240, 3},
      {"app.log;backups=3", "app.log", 52428800, 3},
      {"/var/vantrel/guardian.log;size=1048576;backups=10", "/var/vantrel/guardian.log", 1048576,
       10},
      {"/logs,old/a,b.log;size=2k", "/logs,old/a,b.log", 2048, 2},
      {"app.log;size=3m", "app.log", 3145728, 2},
      {"app.log;size=1G", "app.log", 1073741824, 2},
      {"app.log;size=1g", "app.log", 1073741824, 2},
      {"app.log;size= 7", "app.log", 7, 2},
      {"app.log;size=+7", "app.log", 7, 2},
      {"app.log;size=0", "app.log", 0, 2},
      {"app.log;backups=0", "app.log", 52428800, 0},
      {"app.log;backups=", "app.log", 52428800, 0},
      {"app.log;backups=4x", "app.log", 52428800, 4},
      {"app.log;size=1K;unknown=5", "app.log", 1024, 2},
      {"app.log;size=2147483647", "app.log", 2147483647, 2},
      {"app.log;size=2047M", "app.log", 2146435072, 2},
      {"app.log;backups=2147483647", "app.log", 52428800, 2147483647},
      {";size=1K", "", 1024, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    FileLoggerImpl::FileSpec spec = FileLoggerImpl::ParseFileName(c.spec);
    EXPECT_EQ(c.file_name, spec.file_name);
    EXPECT_EQ(c.max_size, spec.max_size);
    EXPECT_EQ(c.backups, spec.backups);
  }
}

TEST(FileSpecTest, RefusesBadValues) {
  struct Case {
    const char* spec;
    const char* message;
  };
  const Case cases[] = {
      {"app.log;size=-1", "Size should be non-negative number"},
      {"app.log;size=-1K", "Size should be non-negative number"},
      {"app.log;size=5X", "Invalid size"},
      {"app.log;size=", "Invalid size"},
      {"app.log;size=;backups=3", "Invalid size"},
      {"app.log;size=abc", "Invalid size"},
      {"app.log;size=10 ", "Invalid size"},
      {"app.log;backups=-2", "Backups should be non-negative"},
      // the size is judged first
      {"app.log;backups=-2;size=-1", "Size should be non-negative number"},
      {"app.log;size=5X,backups=-2", "Invalid size"},
      // 2 GiB and more does not fit the size a spec may set
      {"app.log;size=2G", "Invalid size"},
      {"app.log;size=2048M", "Invalid size"},
      {"app.log;size=4096m", "Invalid size"},
      {"app.log;size=2097152K", "Invalid size"},
      {"app.log;size=2147483648", "Invalid size"},
      {"app.log;size=99999999999999999999999", "Invalid size"},
      {"app.log;size=-99999999999999999999999", "Size should be non-negative number"},
      {"app.log;backups=2147483648", "Invalid backups"},
      {"app.log;backups=-99999999999999999999999", "Backups should be non-negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    try {
      FileLoggerImpl::ParseFileName(c.spec);
      ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& error) {
      EXPECT_STREQ(c.message, error.what());
    }
  }
}

// ---- the target

class FileLoggerImplTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& suffix = "") const { return dir_.File("app.log") + suffix; }
  bool Exists(const std::string& path) const {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
  }
  std::vector<std::string> Lines(const std::string& suffix = "") const {
    return orsa_test::ReadLines(Path(suffix));
  }
  static void Write(FileLoggerImpl& target, const char* text) {
    target.LogLocked(Logger::ERROR, "UTILS", text);
  }
  // The size of one line written with text of the given length.
  size_t LineSize(size_t text_length) {
    orsa_test::TempDir scratch;
    FileLoggerImpl target((scratch.File("probe.log") + ";size=0").c_str());
    Write(target, std::string(text_length, 'x').c_str());
    return orsa_test::ReadFile(scratch.File("probe.log")).size();
  }

  orsa_test::TempDir dir_;
};

TEST_F(FileLoggerImplTest, AppendsToAnExistingFileOneFinishedLineAtATime) {
  orsa_test::WriteFile(Path(), "earlier\n");
  FileLoggerImpl target(Path().c_str());
  Write(target, "first");
  // Visible on disk as soon as the write returns: no buffering across lines.
  EXPECT_THAT(Lines(), ElementsAre("earlier", EndsWith(" ERROR [UTILS] first")));
  Write(target, "second");
  EXPECT_THAT(Lines(), ElementsAre("earlier", EndsWith("first"), EndsWith("second")));
}

TEST_F(FileLoggerImplTest, AFileThatCannotBeOpenedNamesTheWholeSpec) {
  // A socket refuses the open as a FIFO without a reader does (ENXIO), but
  // no reader will ever come.
  const std::string socket_path = dir_.File("socket");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  const std::string specs[] = {
      dir_.File("missing/app.log;size=1K,backups=3"),
      dir_.path() + ";size=1K",  // a folder
      socket_path + ";size=1K",
  };
  for (const std::string& spec : specs) {
    SCOPED_TRACE(spec);
    try {
      FileLoggerImpl target(spec.c_str());
      ADD_FAILURE() << "opened";
    } catch (const RuntimeError& error) {
      EXPECT_EQ("`" + spec + "' cannot be opened", std::string(error.what()));
    }
  }
  ::close(listener);
}

TEST_F(FileLoggerImplTest, ABadOptionOpensNothing) {
  EXPECT_THROW(FileLoggerImpl target((Path() + ";size=5X").c_str()), RuntimeError);
  EXPECT_FALSE(Exists(Path()));
}

// The daemon runs with umask 0: neither the log nor a backup may end up
// writable by everybody.
TEST_F(FileLoggerImplTest, CreatesTheLogAndItsBackupsWithMode0644UnderUmask0) {
  const mode_t saved = ::umask(0);
  {
    FileLoggerImpl target((Path() + ";size=1;backups=2").c_str());
    Write(target, "one");  // rotated into .1, a new file opened
    Write(target, "two");  // .1 to .2 and again
  }
  ::umask(saved);
  for (const char* suffix : {"", ".1", ".2"}) {
    struct stat info;
    ASSERT_EQ(0, ::stat(Path(suffix).c_str(), &info)) << suffix;
    EXPECT_EQ(0644u, info.st_mode & 07777) << suffix;
  }
}

TEST_F(FileLoggerImplTest, RotatesIntoNumberedBackups) {
  struct Case {
    const char* name;
    int backups;
    std::map<std::string, std::string> before;  // suffix -> content
    std::map<std::string, std::string> after;   // suffix -> first line ("" for an empty file)
  };
  const Case cases[] = {
      {"all backups present, the oldest dropped", 2,
       {{"", "current\n"}, {".1", "one\n"}, {".2", "two\n"}},
       {{"", ""}, {".1", "current"}, {".2", "one"}}},
      {"a missing backup is skipped", 3,
       {{"", "current\n"}, {".2", "two\n"}},
       {{"", ""}, {".1", "current"}, {".3", "two"}}},
      {"no backups yet", 2, {{"", "current\n"}}, {{"", ""}, {".1", "current"}}},
      {"one backup kept", 1,
       {{"", "current\n"}, {".1", "one\n"}},
       {{"", ""}, {".1", "current"}}},
      {"numbers of two digits", 12,
       {{"", "current\n"}, {".9", "nine\n"}, {".11", "eleven\n"}, {".12", "twelve\n"}},
       {{"", ""}, {".1", "current"}, {".10", "nine"}, {".12", "eleven"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orsa_test::TempDir dir;
    const std::string path = dir.File("app.log");
    for (const auto& [suffix, content] : c.before) orsa_test::WriteFile(path + suffix, content);
    {
      // Already above its limit: the first line is appended, then rotated.
      FileLoggerImpl target((path + ";size=4;backups=" + std::to_string(c.backups)).c_str());
      Write(target, "trigger");
      std::map<std::string, std::string> found;
      for (int i = 0; i <= c.backups + 1; ++i) {
        const std::string suffix = i == 0 ? "" : "." + std::to_string(i);
        if (::access((path + suffix).c_str(), F_OK) != 0) continue;
        std::vector<std::string> lines = orsa_test::ReadLines(path + suffix);
        found[suffix] = lines.empty() ? "" : lines.front();
      }
      EXPECT_EQ(c.after, found);
      EXPECT_THAT(orsa_test::ReadLines(path + ".1"), ElementsAre("current", EndsWith("trigger")));
    }
  }
}

// A file is rotated once it holds at least the limit, so it exceeds the
// limit by less than one line.
TEST_F(FileLoggerImplTest, RotatesWhenTheSizeReachesTheLimit) {
  const size_t line = LineSize(4);
  struct Case {
    long size;
    size_t lines_in_backup;  // 0: no rotation happened
    size_t lines_in_current;
  };
  const Case cases[] = {
      {static_cast<long>(2 * line) - 1, 2, 1},
      {static_cast<long>(2 * line), 2, 1},
      {static_cast<long>(2 * line) + 1, 3, 0},
      {static_cast<long>(3 * line) + 1, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.size) + ", line " + std::to_string(line));
    orsa_test::TempDir dir;
    const std::string path = dir.File("app.log");
    {
      FileLoggerImpl target((path + ";size=" + std::to_string(c.size) + ";backups=1").c_str());
      for (int i = 0; i < 3; ++i) Write(target, "line");
    }
    EXPECT_THAT(orsa_test::ReadLines(path), SizeIs(c.lines_in_current));
    if (c.lines_in_backup == 0) {
      EXPECT_NE(0, ::access((path + ".1").c_str(), F_OK));
    } else {
      EXPECT_THAT(orsa_test::ReadLines(path + ".1"), SizeIs(c.lines_in_backup));
    }
  }
}

// The target counts what it writes, but a file that someone else shortened
// is rotated by its real size, and the count starts again after a rotation.
TEST_F(FileLoggerImplTest, AFileShortenedByAnotherProcessIsRotatedAtItsRealSize) {
  const size_t line = LineSize(4);
  FileLoggerImpl target((Path() + ";size=" + std::to_string(3 * line) + ";backups=5").c_str());
  Write(target, "aaaa");
  Write(target, "bbbb");
  ASSERT_EQ(0, ::truncate(Path().c_str(), 0));
  Write(target, "cccc");
  Write(target, "dddd");
  EXPECT_FALSE(Exists(Path(".1")));
  Write(target, "eeee");
  EXPECT_THAT(Lines(".1"), ElementsAre(EndsWith("cccc"), EndsWith("dddd"), EndsWith("eeee")));
  for (const char* text : {"ffff", "gggg", "hhhh"}) Write(target, text);
  EXPECT_THAT(Lines(".1"), ElementsAre(EndsWith("ffff"), EndsWith("gggg"), EndsWith("hhhh")));
  EXPECT_THAT(Lines(".2"), ElementsAre(EndsWith("cccc"), EndsWith("dddd"), EndsWith("eeee")));
  EXPECT_THAT(Lines(), IsEmpty());
}

// A pipe (or a device) has no size to reach: however much is written to
// it, it is never renamed away.
TEST_F(FileLoggerImplTest, APipeIsNeverRotated) {
  ASSERT_EQ(0, ::mkfifo(Path().c_str(), 0600));
  const int reader = ::open(Path().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    FileLoggerImpl target((Path() + ";size=1;backups=2").c_str());
    char drained[4096];
    for (int i = 0; i < 20; ++i) {
      Write(target, "line");
      while (::read(reader, drained, sizeof drained) > 0) {
      }
    }
  }
  ::close(reader);
  struct stat info;
  ASSERT_EQ(0, ::lstat(Path().c_str(), &info));
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_FALSE(Exists(Path(".1")));
}

TEST_F(FileLoggerImplTest, SizeOrBackupsZeroNeverRotates) {
  for (const char* options : {";size=0;backups=3", ";size=1;backups=0"}) {
    SCOPED_TRACE(options);
    orsa_test::TempDir dir;
    const std::string path = dir.File("app.log");
    {
      FileLoggerImpl target((path + options).c_str());
      for (int i = 0; i < 5; ++i) Write(target, "line");
    }
    EXPECT_THAT(orsa_test::ReadLines(path), SizeIs(5u));
    EXPECT_NE(0, ::access((path + ".1").c_str(), F_OK));
  }
}

// Each case puts an obstacle in the rotation's way; the line is written
// first, the file stays open, and once the obstacle is gone the next line
// rotates normally.
TEST_F(FileLoggerImplTest, AFailedRotationKeepsTheFileAndIsRetriedByTheNextLine) {
  struct Case {
    const char* name;
    std::string base;  // file name of the log inside the folder
    int backups;
    std::string obstacle;  // suffix made a non-empty folder
    std::string present;   // suffix of a backup file present
    const char* message;
  };
  // With 253 characters, name + ".10" is one character longer than a file
  // name may be, while name + ".9" still fits.
  const std::string longest(NAME_MAX - 2, 'l');
  const Case cases[] = {
      {"oldest backup cannot be removed", "app.log", 2, ".2", ".1", "Remove file error"},
      {"backup cannot be renamed", longest, 10, "", ".9", "Rename file error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orsa_test::TempDir dir;
    const std::string path = dir.File(c.base);
    if (!c.obstacle.empty()) {
      ASSERT_EQ(0, ::mkdir((path + c.obstacle).c_str(), 0700));
      orsa_test::WriteFile(path + c.obstacle + "/keep", "x");
    }
    orsa_test::WriteFile(path + c.present, "backup\n");
    FileLoggerImpl target((path + ";size=1;backups=" + std::to_string(c.backups)).c_str());
    for (const char* text : {"first", "second"}) {
      try {
        Write(target, text);
        ADD_FAILURE() << "no error for " << text;
      } catch (const RuntimeError& error) {
        EXPECT_STREQ(c.message, error.what());
      }
    }
    EXPECT_THAT(orsa_test::ReadLines(path), ElementsAre(EndsWith("first"), EndsWith("second")));
    EXPECT_THAT(orsa_test::ReadLines(path + c.present), ElementsAre("backup"));

    // Clear the way: the next line is rotated out with the two before it.
    if (!c.obstacle.empty()) {
      ASSERT_EQ(0, ::unlink((path + c.obstacle + "/keep").c_str()));
    } else {
      ASSERT_EQ(0, ::unlink((path + c.present).c_str()));
    }
    EXPECT_NO_THROW(Write(target, "third"));
    EXPECT_THAT(orsa_test::ReadLines(path + ".1"),
                ElementsAre(EndsWith("first"), EndsWith("second"), EndsWith("third")));
    EXPECT_THAT(orsa_test::ReadLines(path), IsEmpty());
  }
}

// When the file cannot be opened again after a rotation, lines are lost
// (not thrown) until it can: the first line after that opens it and is kept.
TEST_F(FileLoggerImplTest, AFailedReopenIsRetriedByEveryLine) {
  const std::string folder = dir_.File("logs");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  const std::string path = folder + "/app.log";
  FileLoggerImpl target((path + ";size=1;backups=1").c_str());
  ASSERT_EQ(0, ::unlink(path.c_str()));
  ASSERT_EQ(0, ::rmdir(folder.c_str()));

  EXPECT_NO_THROW(Write(target, "into the removed file"));
  EXPECT_NO_THROW(Write(target, "lost"));

  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  EXPECT_NO_THROW(Write(target, "kept"));
  EXPECT_THAT(orsa_test::ReadLines(path + ".1"), ElementsAre(EndsWith("kept")));
  EXPECT_THAT(orsa_test::ReadLines(path), IsEmpty());
}

// A full log (its backups 1 to 3 present) whose next rotation cannot open
// the file again because no descriptor is left. That rotation shifts the
// backups once; the lines after it are lost but must not shift them again,
// or a few lines would wipe out the history of exactly the moment something
// went wrong.
TEST_F(FileLoggerImplTest, WithoutDescriptorsTheBackupsAreShiftedOnceAndLoggingResumesLater) {
  std::string full;
  while (full.size() < 1024) full += "current\n";
  orsa_test::WriteFile(Path(), full);
  orsa_test::WriteFile(Path(".1"), "one\n");
  orsa_test::WriteFile(Path(".2"), "two\n");
  orsa_test::WriteFile(Path(".3"), "three\n");
  const std::string spec = Path() + ";size=1K;backups=3";
  const std::string primer_path = Path() + "-primer";
  orsa_test::WriteFile(primer_path, full);
  const std::string primer_spec = primer_path + ";size=1K;backups=3";

  EXPECT_EQ(0, orsa_test::RunInChild([&spec, &primer_spec] {
    // UndefinedBehaviorSanitizer checks the dynamic type of a virtual call
    // through a pipe the first time it meets it, which fails once no
    // descriptor is left: a target of the same kind, written and rotated
    // first, lets it meet them all while descriptors are still free.
    {
      FileLoggerImpl primer(primer_spec.c_str());
      Write(primer, "primer");
    }
    // Every descriptor below the target's own is taken and the limit lowered
    // to the target's number: once the rotation closes it, none is left.
    std::vector<int> held;
    int next;
    while ((next = ::dup(STDERR_FILENO)) >= 0 && next < 64) held.push_back(next);
    if (next < 0) return 10;
    ::close(next);
    FileLoggerImpl target(spec.c_str());
    if (::fcntl(next, F_GETFD) < 0) return 11;  // not where the target's file is
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 12;
    limit.rlim_cur = static_cast<rlim_t>(next);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 13;

    Write(target, "trigger");  // appended, then rotated; no new file
    if (::fcntl(next, F_GETFD) >= 0) return 14;
    for (int i = 0; i < 5; ++i) Write(target, "lost");

    for (int fd : held) ::close(fd);
    Write(target, "back");
    Write(target, "again");
    return 0;
  }));

  EXPECT_THAT(Lines(), ElementsAre(EndsWith("back"), EndsWith("again")));
  std::vector<std::string> rotated = Lines(".1");
  ASSERT_THAT(rotated, SizeIs(full.size() / 8 + 1));
  EXPECT_EQ("current", rotated.front());
  EXPECT_THAT(rotated.back(), EndsWith("trigger"));
  EXPECT_THAT(Lines(".2"), ElementsAre("one"));
  EXPECT_THAT(Lines(".3"), ElementsAre("two"));
  EXPECT_FALSE(Exists(Path(".4")));
}

// A file that cannot take another byte (here by the file size limit, as on
// a full disk): every line fails to be written, and no line may rotate for
// that. Once the file can grow again, lines are appended to it.
TEST_F(FileLoggerImplTest, AFileThatCannotBeWrittenKeepsItsBackupsAndTakesLinesAgainLater) {
  orsa_test::WriteFile(Path(), "current\n");
  orsa_test::WriteFile(Path(".1"), "one\n");
  orsa_test::WriteFile(Path(".2"), "two\n");
  orsa_test::WriteFile(Path(".3"), "three\n");
  const std::string spec = Path() + ";size=1K;backups=3";

  EXPECT_EQ(0, orsa_test::RunInChild([&spec] {
    ::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails instead
    FileLoggerImpl target(spec.c_str());
    rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    const rlimit unlimited = limit;
    limit.rlim_cur = 8;  // the size of the file
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;

    for (int i = 0; i < 5; ++i) Write(target, "lost");

    if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) return 12;
    Write(target, "back");
    return 0;
  }));

  EXPECT_THAT(Lines(), ElementsAre("current", EndsWith("back")));
  EXPECT_THAT(Lines(".1"), ElementsAre("one"));
  EXPECT_THAT(Lines(".2"), ElementsAre("two"));
  EXPECT_THAT(Lines(".3"), ElementsAre("three"));
}

// -1 when there is no such file.
off_t FileSize(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Neither an empty line nor a piece of a line without its start: each line
// begins with a date.
void ExpectEveryLineDated(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    EXPECT_TRUE(orsa_test::StartsWithDate(line)) << "a line without its date: " << line;
  }
}

// A line cut by the file size limit (a write that stops a few bytes short,
// the rest failing with EFBIG) leaves a piece at the end of the file. Once
// the file takes lines again, by whichever way room comes back, the next line
// starts on a line of its own, and it goes to the file now at the path.
TEST_F(FileLoggerImplTest, ALineCutByTheFileSizeLimitIsEndedBeforeTheNextLine) {
  const std::string cut_text = "cut by the file size limit";
  const size_t cut_line = LineSize(cut_text.size());
  struct Case {
    const char* name;
    std::function<bool(const std::string& path)> make_room;  // false: failed
    std::vector<std::string> endings;  // of the lines of the file in the end
  };
  const Case cases[] = {
      {"the limit raised",
       [](const std::string&) {
         rlimit limit;
         if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
         limit.rlim_cur = limit.rlim_max;
         return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
       },
       {"a line long enough for two short ones", "cut by the file size", "back", "again"}},
      {"the file truncated",
       [](const std::string& path) { return ::truncate(path.c_str(), 0) == 0; },
       {"back", "again"}},
      {"the file removed",
       [](const std::string& path) { return ::unlink(path.c_str()) == 0; },
       {"back", "again"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orsa_test::TempDir dir;
    const std::string path = dir.File("app.log");
    EXPECT_EQ(0, orsa_test::RunInChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails instead
      FileLoggerImpl target((path + ";size=1M;backups=2").c_str());
      Write(target, "a line long enough for two short ones");
      // Room for all of the next line but its last 7 bytes, " limit" and
      // the newline.
      rlimit limit;
      if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
      limit.rlim_cur = static_cast<rlim_t>(FileSize(path)) + cut_line - 7;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;
      Write(target, cut_text.c_str());
      if (FileSize(path) != static_cast<off_t>(limit.rlim_cur)) return 12;
      Write(target, "lost");

      if (!c.make_room(path)) return 13;
      Write(target, "back");
      Write(target, "again");
      return 0;
    }));
    const std::vector<std::string> lines = orsa_test::ReadLines(path);
    ExpectEveryLineDated(lines);
    std::vector<::testing::Matcher<std::string>> endings;
    for (const std::string& ending : c.endings) endings.push_back(EndsWith(ending));
    EXPECT_THAT(lines, ElementsAreArray(endings));
  }
}

// The same on a full file system: the write of a long line fills the last
// block the file has and fails with ENOSPC for the rest. A small tmpfs,
// mounted in a mount namespace of the child's own, is filled by another file
// and freed again.
TEST_F(FileLoggerImplTest, ALineCutOnAFullFileSystemIsEndedBeforeTheNextLine) {
  const std::string mount_point = dir_.File("full");
  ASSERT_EQ(0, ::mkdir(mount_point.c_str(), 0700));
  const std::string path = mount_point + "/app.log";
  const std::string copy = dir_.File("app.log.copy");  // outside the tmpfs
  const int status = orsa_test::RunInChild([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 20;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 21;
    if (::mount("orsa-full-log", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                "size=64k,mode=0700") != 0) {
      return 22;
    }
    FileLoggerImpl target((path + ";size=1M;backups=2").c_str());
    Write(target, "before the disk is full");
    const std::string filler = mount_point + "/filler";
    {
      const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return 23;
      const std::string block(4096, 'f');
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      const int error = errno;
      ::close(fd);
      if (error != ENOSPC) return 24;
    }
    const off_t before = FileSize(path);
    Write(target, std::string(6000, 'x').c_str());
    if (FileSize(path) <= before) return 25;  // nothing was cut
    Write(target, "lost");

    if (::unlink(filler.c_str()) != 0) return 26;
    Write(target, "back");
    Write(target, "again");
    orsa_test::WriteFile(copy, orsa_test::ReadFile(path));
    return 0;
  });
  if (status == 20) GTEST_SKIP() << "no mount namespace of its own (needs root)";
  ASSERT_EQ(0, status);
  const std::vector<std::string> lines = orsa_test::ReadLines(copy);
  ExpectEveryLineDated(lines);
  EXPECT_THAT(lines, ElementsAre(EndsWith("before the disk is full"),
                                 AllOf(EndsWith("xxxx"), SizeIs(Lt(6000u))),  // the cut line
                                 EndsWith("back"), EndsWith("again")));
}

// A FIFO at the log path whose reader starts later: neither building the
// target nor its lines may wait for a reader (in the daemon nothing would be
// served); the lines from the reader's start on reach it.
TEST_F(FileLoggerImplTest, AFifoWithoutAReaderHoldsNothingUpAndItsLaterReaderGetsTheLines) {
  ASSERT_EQ(0, ::mkfifo(Path().c_str(), 0600));
  std::unique_ptr<FileLoggerImpl> target;
  std::future<void> started = std::async(std::launch::async, [&] {
    target.reset(new FileLoggerImpl((Path() + ";size=1;backups=2").c_str()));
    Write(*target, "before the reader");
    Write(*target, "still no reader");
  });
  if (started.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "building the target or a line waited for a reader";
    // A reader lets the blocked open return; it stays until the target is
    // gone, so that no write meets a FIFO without a reader.
    const int reader = ::open(Path().c_str(), O_RDONLY | O_NONBLOCK);
    started.wait();
    target.reset();
    ::close(reader);
    return;
  }
  ASSERT_NO_THROW(started.get());

  const int reader = ::open(Path().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Write(*target, "after the reader");
  Write(*target, "once more");
  std::string received;
  char chunk[4096];
  for (ssize_t got; (got = ::read(reader, chunk, sizeof chunk)) > 0;) received.append(chunk, got);
  target.reset();
  ::close(reader);
  EXPECT_THAT(SplitLines(received), ElementsAre(EndsWith("ERROR [UTILS] after the reader"),
                                                EndsWith("ERROR [UTILS] once more")));
  struct stat info;
  ASSERT_EQ(0, ::lstat(Path().c_str(), &info));
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// Once a reader is there, a full FIFO makes the writer wait for it, as
// before: no line is lost for a reader that is slow.
TEST_F(FileLoggerImplTest, AFullFifoHoldsTheWriterUntilItsReaderTakesTheLines) {
  ASSERT_EQ(0, ::mkfifo(Path().c_str(), 0600));
  const int reader = ::open(Path().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // One page, filled exactly by lines of 64 bytes: it is full when it holds
  // the whole page.
  const int capacity = ::fcntl(reader, F_SETPIPE_SZ, 4096);
  ASSERT_EQ(4096, capacity);
  const size_t digits = 64 - LineSize(0);
  ASSERT_GE(digits, 4u);
  const int kLines = 3 * capacity / 64;
  auto numbered = [digits](int i) {
    const std::string number = std::to_string(i);
    return std::string(digits - number.size(), '0') + number;
  };
  auto target = std::make_unique<FileLoggerImpl>(Path().c_str());
  std::promise<void> done;
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) Write(*target, numbered(i).c_str());
    target.reset();  // the reader's end of file
    done.set_value();
  });
  EXPECT_TRUE(orsa_test::WaitFor([&] {
    int queued = 0;
    return ::ioctl(reader, FIONREAD, &queued) == 0 && queued == capacity;
  }));
  // Lines that do not wait are lost meanwhile (a lower bound: the writer
  // that waits is never done here).
  EXPECT_EQ(std::future_status::timeout,
            done.get_future().wait_for(std::chrono::milliseconds(200)));

  std::string received;
  char chunk[4096];
  pollfd readable{reader, POLLIN, 0};
  while (::poll(&readable, 1, 60000) > 0) {
    const ssize_t got = ::read(reader, chunk, sizeof chunk);
    if (got <= 0) break;
    received.append(chunk, static_cast<size_t>(got));
  }
  writer.join();
  ::close(reader);
  const std::vector<std::string> lines = SplitLines(received);
  ASSERT_THAT(lines, SizeIs(kLines));
  for (int i = 0; i < kLines; ++i) EXPECT_THAT(lines[i], EndsWith("] " + numbered(i)));
}

// Lines dated by the test: the target asks for the file's real size with
// the first line of each second.
class DatedTarget : public FileLoggerImpl {
 public:
  using FileLoggerImpl::FileLoggerImpl;
  void WriteAt(long second, const char* text) {
    std::lock_guard<zanko::utils::object_level_lock<Logger::Impl>> hold(*this);
    DoLog(zanko::utils::Date(second, 0), Logger::ERROR, "UTILS", text);
  }
};

// Another process appending to the same file: its lines count towards the
// limit from the next second on, so a backup holds the limit and exceeds it
// by at most one line of ours and what the other wrote within one second.
// Our own lines count at once, even within one second.
TEST_F(FileLoggerImplTest, LinesOfAnotherWriterCountTowardsTheLimitWithinASecond) {
  const size_t ours = LineSize(4);
  const std::string theirs = "a line of another process, between two of ours\n";
  const size_t limit = 1000;
  struct Case {
    int lines_per_second;
    bool other_writer;
  };
  const Case cases[] = {{1, true}, {4, true}, {1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lines_per_second) + " lines a second" +
                 (c.other_writer ? ", another writer" : ""));
    orsa_test::TempDir dir;
    const std::string path = dir.File("app.log");
    {
      DatedTarget target((path + ";size=" + std::to_string(limit) + ";backups=40").c_str());
      for (int i = 0; i < 100; ++i) {
        if (c.other_writer) {
          // Opened each time: the file it wrote to before may have been rotated.
          const int other = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
          ASSERT_GE(other, 0);
          EXPECT_EQ(static_cast<ssize_t>(theirs.size()),
                    ::write(other, theirs.data(), theirs.size()));
          ::close(other);
        }
        target.WriteAt(1800000000L + i / c.lines_per_second, "ours");
      }
    }
    const size_t unseen = c.other_writer ? c.lines_per_second * theirs.size() : 0;
    int backups = 0;
    for (int i = 1; Exists(path + "." + std::to_string(i)); ++i, ++backups) {
      const std::string content = orsa_test::ReadFile(path + "." + std::to_string(i));
      SCOPED_TRACE("backup " + std::to_string(i) + ", one line of ours " + std::to_string(ours));
      EXPECT_GE(content.size(), limit);
      EXPECT_LT(content.size(), limit + ours + unseen);
    }
    EXPECT_GE(backups, 3);
    EXPECT_LT(orsa_test::ReadFile(path).size(), limit + unseen);
  }
}

// An operator freeing space removes the log, or another program's rotation
// renames it away: the lines of the same second may still go to that file,
// but from the next second on they reach a new file at the path, whether the
// target rotates or not.
TEST_F(FileLoggerImplTest, ALogTakenAwayFromOutsideIsFollowedFromTheNextSecond) {
  struct Case {
    const char* name;
    const char* options;
    bool renamed;  // else removed
  };
  const Case cases[] = {
      {"removed", ";size=4K;backups=3", false},
      {"renamed away", ";size=4K;backups=3", true},
      {"removed, never rotated", ";size=0", false},
      {"renamed away, never rotated", ";size=0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orsa_test::TempDir dir;
    const std::string path = dir.File("app.log");
    const std::string moved = dir.File("app.log.moved");
    DatedTarget target((path + c.options).c_str());
    target.WriteAt(1800000000L, "before");
    ASSERT_EQ(0, c.renamed ? ::rename(path.c_str(), moved.c_str()) : ::unlink(path.c_str()));
    target.WriteAt(1800000000L, "same second");
    target.WriteAt(1800000001L, "next second");
    target.WriteAt(1800000001L, "and on");
    const std::vector<std::string> lines = orsa_test::ReadLines(path);
    EXPECT_THAT(lines, Contains(EndsWith("] next second")));
    EXPECT_THAT(lines, Contains(EndsWith("] and on")));
    EXPECT_THAT(lines, Not(Contains(EndsWith("] before"))));
    if (c.renamed) {
      EXPECT_THAT(orsa_test::ReadLines(moved), Contains(EndsWith("] before")));
    }
  }
}

// The numbers that end the lines of a file ("... ] 0042").
std::vector<int> LineNumbers(const std::string& path) {
  std::vector<int> numbers;
  for (const std::string& line : orsa_test::ReadLines(path)) {
    numbers.push_back(std::stoi(line.substr(line.rfind("] ") + 2)));
  }
  return numbers;
}

// A line a second into 4 KiB with 3 backups while the log is taken away
// from outside, once or again and again. What the operator took is gone;
// every other line is kept as far as the limits allow: the backups, oldest
// first, and the file hold the newest of those lines without a gap, and
// every backup is full.
TEST_F(FileLoggerImplTest, EveryLineTheLimitsAllowSurvivesALogTakenAwayFromOutside) {
  const size_t kLimit = 4096;
  const size_t digits = kLimit / 16 - LineSize(0);  // 16 lines fill a file
  const int kLines = 91;
  struct Case {
    const char* name;
    std::set<int> taken_after;  // numbers of lines after which the log is taken
    bool renamed;               // else removed
  };
  const Case cases[] = {
      {"removed before the first rotation", {5}, false},
      {"removed with every backup present", {56}, false},
      {"removed empty, just after a rotation", {63}, false},
      {"removed one line before the limit", {78}, false},
      {"removed again and again", {20, 45, 70, 80}, false},
      {"renamed away", {56}, true},
      {"renamed away again and again", {20, 45, 70, 80}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orsa_test::TempDir dir;
    const std::string path = dir.File("app.log");
    std::set<int> taken;
    {
      DatedTarget target((path + ";size=4K;backups=3").c_str());
      for (int i = 0; i < kLines; ++i) {
        const std::string number = std::to_string(i);
        target.WriteAt(1800000000L + i,
                       (std::string(digits - number.size(), '0') + number).c_str());
        if (c.taken_after.count(i) == 0) continue;
        for (int n : LineNumbers(path)) taken.insert(n);
        const std::string moved = path + ".moved" + number;
        ASSERT_EQ(0, c.renamed ? ::rename(path.c_str(), moved.c_str()) : ::unlink(path.c_str()));
      }
    }
    std::vector<int> kept;
    for (const char* suffix : {".3", ".2", ".1", ""}) {
      SCOPED_TRACE(std::string("app.log") + suffix);
      const std::vector<int> numbers = LineNumbers(path + suffix);
      kept.insert(kept.end(), numbers.begin(), numbers.end());
      if (*suffix == '\0') {
        EXPECT_TRUE(Exists(path));
      } else {
        EXPECT_EQ(static_cast<off_t>(kLimit), FileSize(path + suffix));
      }
    }
    EXPECT_FALSE(Exists(path + ".4"));
    std::vector<int> allowed;
    for (int i = 0; i < kLines; ++i) {
      if (taken.count(i) == 0) allowed.push_back(i);
    }
    ASSERT_LE(kept.size(), allowed.size());
    EXPECT_EQ(std::vector<int>(allowed.end() - kept.size(), allowed.end()), kept)
        << kept.size() << " of " << kLines << " lines kept, " << taken.size() << " taken";
  }
}

// Removed while its lines of one second reach the limit: no rotation may
// shift the backups for a file that is no longer there to become the newest
// one, or the oldest would be lost for nothing. The next rotation of the new
// file shifts them as usual.
TEST_F(FileLoggerImplTest, ALogRemovedAsItReachesTheLimitShiftsNoBackup) {
  orsa_test::WriteFile(Path(".1"), "one\n");
  orsa_test::WriteFile(Path(".2"), "two\n");
  orsa_test::WriteFile(Path(".3"), "three\n");
  const size_t digits = 4096 / 16 - LineSize(0);
  const std::string text(digits, 'x');
  DatedTarget target((Path() + ";size=4K;backups=3").c_str());
  for (int i = 0; i < 15; ++i) target.WriteAt(1800000000L, text.c_str());
  ASSERT_EQ(0, ::unlink(Path().c_str()));
  target.WriteAt(1800000000L, text.c_str());  // the 16th line reaches the limit
  target.WriteAt(1800000000L, text.c_str());  // the first of the new file
  EXPECT_THAT(Lines(".1"), ElementsAre("one"));
  EXPECT_THAT(Lines(".2"), ElementsAre("two"));
  EXPECT_THAT(Lines(".3"), ElementsAre("three"));
  EXPECT_FALSE(Exists(Path(".4")));

  for (int i = 0; i < 15; ++i) target.WriteAt(1800000001L, text.c_str());
  EXPECT_THAT(Lines(".1"), SizeIs(16u));
  EXPECT_THAT(Lines(".2"), ElementsAre("one"));
  EXPECT_THAT(Lines(".3"), ElementsAre("two"));
  EXPECT_THAT(Lines(), IsEmpty());
}

// Packages, init scripts and the agent's restarts run through the product's
// shell runner while the log is open: none of them may inherit the log file,
// neither as first opened nor as reopened by a rotation.
TEST_F(FileLoggerImplTest, TheLogFileReachesNoChildProcess) {
  char real[PATH_MAX];
  ASSERT_NE(nullptr, ::realpath(dir_.path().c_str(), real));
  const std::string folder = std::string(real) + "/";
  struct Case {
    const char* name;
    const char* options;
  };
  const Case cases[] = {{"as opened", ""}, {"reopened by a rotation", ";size=1;backups=1"}};
  Logger& logger = *Logger::Instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.SetLogTargetUtf8(("file:" + Path() + c.options).c_str());
    logger.Log(Logger::ERROR, "UTILS", "before the child");
    std::deque<std::string> open_files;
    // The shell's glob may name a descriptor readlink no longer has.
    LinuxUtils::cmd_system("readlink /proc/self/fd/* 2>/dev/null", open_files);
    logger.SetLogTargetUtf8("null:");
    // The listing worked: it shows the runner's pipe at least.
    EXPECT_THAT(open_files, Contains(StartsWith("pipe:")));
    for (const std::string& file : open_files) EXPECT_THAT(file, Not(StartsWith(folder)));
  }
  EXPECT_TRUE(Exists(Path(".1")));  // the second case did rotate
}

TEST_F(FileLoggerImplTest, ClosingLineOnlyAtAuditOrAbove) {
  {
    FileLoggerImpl target(Path().c_str());
    Write(target, "at error");
  }
  {
    FileLoggerImpl target(Path().c_str());
    target.level_ = Logger::AUDIT;
    Write(target, "at audit");
  }
  EXPECT_THAT(Lines(), ElementsAre(EndsWith("at error"), EndsWith("at audit"),
                                   EndsWith(" AUDIT [zanko::utils::Logger] File logger closed")));
}

}  // namespace
