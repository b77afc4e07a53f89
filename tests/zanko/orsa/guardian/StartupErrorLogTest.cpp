/*
 * Tests for the log that records start-up failures. They check that the log gets mode 0644 under a
 * zero umask, and that an existing regular file of this user is emptied and rewritten in place. As
 * root, they check that a file of another user is replaced rather than written into, even when it
 * is planted between the check and the creation through the hook passed to the constructor. They
 * also check that links, FIFOs and directories are left untouched, and that TimeLine formats a
 * broken-down time without padding.
 */
#include "zanko/orsa/guardian/StartupErrorLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using zanko::orsa::guardian::StartupErrorLog;
using orsa_test::ReadFile;
using orsa_test::TempDir;
using orsa_test::WriteFile;

// The daemon runs with umask 0; restores the test's own afterwards.
class ZeroUmask {
 public:
  // umask returns the mask it replaces, so the destructor can put the test's own mask back once
  // the scope ends.
  ZeroUmask() : saved_(::umask(0)) {}
  ~ZeroUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Under umask 0 nothing is masked off, so seeing exactly 0644 shows that the log itself asks for
// that mode.
TEST(StartupErrorLogTest, CreatesTheLogWithMode0644UnderAZeroUmask) {
  TempDir dir;
  const std::string path = dir.File("guardian_err.log");
  {
    ZeroUmask umask;
    StartupErrorLog log(path);
    ASSERT_TRUE(log.IsOpen());
    log.WriteLine("errno:11");
    log.WriteLine("my pid:42");
  }
  struct stat info;
  ASSERT_EQ(0, ::stat(path.c_str(), &info));
  // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(0644u, info.st_mode & 07777);
  EXPECT_EQ("errno:11\nmy pid:42\n", ReadFile(path));
}

TEST(StartupErrorLogTest, RewritesARegularFileFromTheStart) {
  TempDir dir;
  const std::string path = dir.File("guardian_err.log");
  // The old text is longer than the new line, so any leftover tail would show if the file were not
  // truncated.
  WriteFile(path, "an older and much longer log\nwith two lines\n", 0600);
  {
    StartupErrorLog log(path);
    log.WriteLine("go on.");
  }
  EXPECT_EQ("go on.\n", ReadFile(path));
  struct stat info;
  ASSERT_EQ(0, ::stat(path.c_str(), &info));
  // 0600 surviving shows the same file was reused rather than recreated with 0644.
  EXPECT_EQ(0600u, info.st_mode & 07777) << "an existing file keeps its mode";
}

// A log that another user planted would give that user the record to read,
// to time an attack by and to rewrite afterwards.
TEST(StartupErrorLogTest, ReplacesAnotherUsersFileAndLeavesItsReaderTheOldOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir dir;
  const std::string path = dir.File("guardian_err.log");
  WriteFile(path, "planted\n", 0666);
  ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
  // Opened before the log, this descriptor keeps the planted inode, so reading it afterwards shows
  // whether that inode was written to or replaced.
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  {
    ZeroUmask umask;
    StartupErrorLog log(path);
    ASSERT_TRUE(log.IsOpen());
    log.WriteLine("my pid:42");
  }
  struct stat info;
  ASSERT_EQ(0, ::lstat(path.c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(::geteuid(), info.st_uid);
  EXPECT_EQ(0644u, info.st_mode & 07777);
  EXPECT_EQ("my pid:42\n", ReadFile(path));
  char old[64] = {};
  // 8 is the length of "planted\n"; reading at most 63 bytes leaves a zero terminator for
  // EXPECT_STREQ.
  EXPECT_EQ(8, ::pread(reader, old, sizeof(old) - 1, 0));
  EXPECT_STREQ("planted\n", old) << "the planted file got the record";
  ::close(reader);
}

// Another user who plants a file between the look and the creation must not
// get the record into a file of its own (a FIFO would also block start-up).
// The creation is exclusive, so a file planted at that moment is looked at
// again like any planted file.
TEST(StartupErrorLogTest, AFilePlantedAtTheMomentOfCreationNeverGetsTheRecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir dir;
  const std::string path = dir.File("guardian_err.log");
  struct Case {
    std::string kind;
    bool every_attempt;  // planted again before each creation
    bool expect_open;
  };
  const Case cases[] = {
      {"another user's file, once", false, true},
      {"another user's file, before every creation", true, false},
      {"FIFO with a reader, once", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // rfind with position 0 matches only at the start, so this is a starts-with test.
    const bool fifo = c.kind.rfind("FIFO", 0) == 0;
    std::vector<int> readers;
    const auto plant = [&] {
      if (fifo) {
        ASSERT_EQ(0, ::mkfifo(path.c_str(), 0666));
      } else {
        WriteFile(path, "planted\n", 0666);
      }
      ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
      // O_NONBLOCK keeps the read-side open of a FIFO from waiting for a writer; that open reader
      // is also what would let a writer open the FIFO.
      const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      readers.push_back(reader);
    };
    int creations = 0;
    {
      ZeroUmask umask;
      // The hook runs before each creation attempt. The first attempt always finds a planted file;
      // with every_attempt set, every retry does too, and the log is expected to give up.
      StartupErrorLog log(path, [&] {
        if (creations++ == 0 || c.every_attempt) plant();
      });
      EXPECT_EQ(c.expect_open, log.IsOpen());
      log.WriteLine("my pid:42");
    }
    ASSERT_GE(creations, 1);
    for (const int reader : readers) {
      char got[64] = {};
      if (fifo) {
        // EXPECT_GE(0, ...) accepts 0 or -1 (nothing waiting on a non-blocking FIFO), so any byte
        // read fails the check.
        EXPECT_GE(0, ::read(reader, got, 1)) << "the planted FIFO was written to";
      } else {
        EXPECT_EQ(8, ::pread(reader, got, sizeof(got) - 1, 0));
        EXPECT_STREQ("planted\n", got) << "a planted file got the record";
      }
      ::close(reader);
    }
    if (c.expect_open) {
      struct stat info;
      ASSERT_EQ(0, ::lstat(path.c_str(), &info));
      EXPECT_EQ(::geteuid(), info.st_uid);
      EXPECT_EQ("my pid:42\n", ReadFile(path));
    }
    // Clears the path so the next case plants into an empty spot; the readers already hold their
    // inodes.
    fs::remove_all(path);
  }
}

TEST(StartupErrorLogTest, LeavesAnythingButARegularFileOfOneLinkAlone) {
  TempDir dir;
  const std::string path = dir.File("guardian_err.log");
  const std::string target = dir.File("target");
  const std::string missing = dir.File("missing");
  // Shared by the plant and check of the FIFO-with-reader case; it stays -1 for the other cases.
  int reader = -1;
  struct Case {
    std::string kind;
    std::function<void()> plant;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"link to a file",
       [&] {
         WriteFile(target, "precious\n");
         fs::create_symlink(target, path);
       },
       [&] { EXPECT_EQ("precious\n", ReadFile(target)); }},
      // Following it would create a file wherever the link points.
      {"dangling link", [&] { fs::create_symlink(missing, path); },
       [&] { EXPECT_FALSE(fs::exists(fs::symlink_status(missing))); }},
      // Opening it for writing would block for good without a reader.
      {"FIFO without a reader", [&] { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); },
       [&] { EXPECT_TRUE(fs::is_fifo(path)); }},
      {"FIFO with a reader",
       [&] {
         ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
         reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       },
       [&] {
         char byte;
         EXPECT_GE(0, ::read(reader, &byte, 1)) << "the FIFO was written to";
         ::close(reader);
       }},
      {"directory", [&] { fs::create_directory(path); },
       [&] { EXPECT_TRUE(fs::is_directory(path)); }},
      // The file it names elsewhere would be emptied and rewritten.
      {"hard link to a file",
       [&] {
         WriteFile(target, "precious\n", 0600);
         fs::create_hard_link(target, path);
       },
       [&] {
         EXPECT_EQ("precious\n", ReadFile(target));
         // A count of 2 shows the log neither unlinked the second name nor replaced it.
         EXPECT_EQ(2u, fs::hard_link_count(target));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    c.plant();
    {
      StartupErrorLog log(path);
      EXPECT_FALSE(log.IsOpen());
      // Writing to a log that failed to open must do nothing.
      log.WriteLine("errno:11");
    }
    c.check();
    // remove_all on a symlink removes the link, not its target, so both names are removed for the
    // next case.
    fs::remove_all(path);
    fs::remove_all(target);
  }
}

TEST(StartupErrorLogTest, TimeLineHasNoLeadingZeros) {
  struct Case {
    int year, month, day, hour, minute, second;
    const char* expected;
  };
  const Case cases[] = {
      {2025, 3, 1, 8, 4, 5, "2025-3-1-8:4:5"},
      {2024, 12, 31, 23, 59, 59, "2024-12-31-23:59:59"},
      {2000, 1, 10, 0, 0, 0, "2000-1-10-0:0:0"},
  };
  for (const Case& c : cases) {
    std::tm local = {};
    // tm_year counts from 1900 and tm_mon from 0, so 2025-3-1 becomes tm_year 125, tm_mon 2,
    // tm_mday 1.
    local.tm_year = c.year - 1900;
    local.tm_mon = c.month - 1;
    local.tm_mday = c.day;
    local.tm_hour = c.hour;
    local.tm_min = c.minute;
    local.tm_sec = c.second;
    // TimeLine takes an already broken-down time, so the result depends on neither the clock nor
    // the time zone.
    EXPECT_EQ(c.expected, StartupErrorLog::TimeLine(local));
  }
}

}  // namespace
