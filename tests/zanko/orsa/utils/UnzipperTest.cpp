#include "zanko/orsa/utils/Unzipper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/LogRecords.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"
#include "zanko/orsa/utils/ShellQuote.h"

namespace {

namespace fs = std::filesystem;
using orsa_test::Crc32;
using orsa_test::DataOffset;
using orsa_test::RawDeflate;
using orsa_test::RawEntry;
using orsa_test::RawZip;
using orsa_test::RawZipOptions;
using orsa_test::ReadFile;
using orsa_test::WriteFile;
using orsa_test::ZipBuilder;
using zanko::orsa::utils::QuoteForShell;
using zanko::orsa::utils::Unzipper;
using zanko::orsa::utils::UZFileInfo;
using Items = std::map<std::string, bool>;

// Every path below `root`, relative to it, without following links.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    paths.insert(fs::relative(entry.path(), root).string());
  }
  return paths;
}

mode_t ModeOf(const std::string& path) {
  struct stat info;
  EXPECT_EQ(0, ::lstat(path.c_str(), &info)) << path;
  return info.st_mode & 07777;
}

// Info-ZIP's zip or unzip with these arguments, quietly; its exit status.
int InfoZip(const std::string& program, const std::vector<std::string>& arguments,
            const std::string& folder) {
  std::string command = "cd " + QuoteForShell(folder) + " && " + program + " -q";
  for (const std::string& argument : arguments) command += " " + QuoteForShell(argument);
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every file below `root` with its content, relative to it ("name/" for a folder).
std::map<std::string, std::string> Contents(const std::string& root) {
  std::map<std::string, std::string> contents;
  for (const std::string& path : Tree(root)) {
    const std::string full = root + "/" + path;
    contents[fs::is_directory(full) ? path + "/" : path] =
        fs::is_directory(full) ? "" : ReadFile(full);
  }
  return contents;
}

// Bytes that do not compress.
std::string Noise(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// Text that deflates into several blocks of Huffman codes.
std::string Lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "line " + std::to_string(i * 7919 % 100003) + " of the package payload\n";
  }
  return text;
}

class UnzipperTest : public ::testing::Test {
 protected:
  std::string Zip() const { return dir_.File("archive.zip"); }
  // The output folder lies one level down so that a stray write beside it shows.
  std::string Out() const { return dir_.File("box/out"); }

  bool Extract(bool strip_paths = false) {
    return Unzipper::Unzip(items_, Zip(), Out(), strip_paths);
  }

  // Nothing was written outside the output folder: beside it the temporary
  // folder holds the archive only.
  void ExpectNothingOutside() {
    std::set<std::string> outside;
    for (const std::string& path : Tree(dir_.path())) {
      if (path.rfind("box/out/", 0) != 0) outside.insert(path);
    }
    EXPECT_EQ((std::set<std::string>{"archive.zip", "box", "box/out"}), outside);
  }

  // An ERROR line of the extraction that holds `text`.
  bool Logged(const std::string& text) const {
    for (const std::string& line : log_.Lines()) {
      if (line.find("ERROR [UTILS]") != std::string::npos &&
          line.find("] " + text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  bool LoggedAnything() const { return log_.Contains("[UTILS]"); }

  orsa_test::TempDir dir_;
  orsa_test::LogCapture log_;
  Items items_;
};

TEST_F(UnzipperTest, ExtractsFilesAndFoldersAndRecordsEveryPathWritten) {
  const std::string big = Lines(3000);  // many 256-byte reads
  ZipBuilder(Zip())
      .Add("bin/")
      .Add("bin/tool", "#!/bin/sh\necho tool\n")
      .Add("lib/a.so", big)
      .Add("stored.bin", std::string("\0\1\2\3", 4) + big.substr(0, 1000), {false, "", ""})
      .Add("empty")
      .Close();

  ASSERT_TRUE(Extract());

  const std::string out = Out();
  const Items expected = {{out + "/bin", false},
                          {out + "/bin/tool", true},
                          {out + "/lib/a.so", true},
                          {out + "/stored.bin", true},
                          {out + "/empty", true}};
  EXPECT_EQ(expected, items_);  // lib, created for lib/a.so, is not an entry
  EXPECT_TRUE(fs::is_directory(out + "/lib"));
  EXPECT_EQ("#!/bin/sh\necho tool\n", ReadFile(out + "/bin/tool"));
  EXPECT_EQ(big, ReadFile(out + "/lib/a.so"));
  EXPECT_EQ(std::string("\0\1\2\3", 4) + big.substr(0, 1000), ReadFile(out + "/stored.bin"));
  EXPECT_TRUE(fs::is_regular_file(out + "/empty"));
  EXPECT_EQ(0u, fs::file_size(out + "/empty"));
  EXPECT_FALSE(LoggedAnything());
  ExpectNothingOutside();
}

// The daemon runs with umask 0 and the restorer runs an extracted file as
// root: what the extraction creates must not be writable by anyone else.
TEST_F(UnzipperTest, CreatesFiles0644AndFolders0755UnderAZeroUmask) {
  ZipBuilder(Zip()).Add("bin/").Add("bin/tool", "x").Add("deep/er/file", "y").Close();
  const mode_t saved = ::umask(0);
  const bool result = Unzipper::Unzip(items_, Zip(), dir_.File("new/out"), false);
  ::umask(saved);
  ASSERT_TRUE(result);

  for (const std::string folder : {"new", "new/out", "new/out/bin", "new/out/deep",
                                   "new/out/deep/er"}) {
    EXPECT_EQ(0755u, ModeOf(dir_.File(folder))) << folder;
  }
  for (const std::string file : {"new/out/bin/tool", "new/out/deep/er/file"}) {
    EXPECT_EQ(0644u, ModeOf(dir_.File(file))) << file;
  }
}

TEST_F(UnzipperTest, ExtractsOverWhatIsAlreadyThere) {
  fs::create_directories(Out() + "/bin");
  WriteFile(Out() + "/config", "a much longer text than the archive holds", 0600);
  WriteFile(Out() + "/blank", "emptied by an entry that is whole and declares no bytes");
  items_[Out() + "/config"] = false;  // keys already present keep their value
  items_["/elsewhere"] = true;        // and the map is never cleared
  ZipBuilder(Zip())
      .Add("bin/")
      .Add("config", "first copy")
      .Add("config", "second")
      .Add("blank", "")
      .Close();

  ASSERT_TRUE(Extract());

  const Items expected = {{"/elsewhere", true},
                          {Out() + "/bin", false},
                          {Out() + "/blank", true},
                          {Out() + "/config", false}};
  EXPECT_EQ(expected, items_);
  EXPECT_EQ("second", ReadFile(Out() + "/config"));  // rewritten from its first byte
  EXPECT_EQ(0600u, ModeOf(Out() + "/config"));
  EXPECT_EQ("", ReadFile(Out() + "/blank"));
}

TEST_F(UnzipperTest, StripPathsKeepsOnlyTheLastComponent) {
  ZipBuilder(Zip()).Add("a/b/").Add("a/b/c.txt", "c").Add("/abs/d.txt", "d").Close();

  ASSERT_TRUE(Extract(true));

  const Items expected = {{Out(), false}, {Out() + "/c.txt", true}, {Out() + "/d.txt", true}};
  EXPECT_EQ(expected, items_);
  EXPECT_EQ((std::set<std::string>{"c.txt", "d.txt"}), Tree(Out()));
  EXPECT_EQ("c", ReadFile(Out() + "/c.txt"));
}

// An absolute name is taken as relative to the output folder.
TEST_F(UnzipperTest, AbsoluteNamesLandInsideTheOutputFolder) {
  const std::string victim = dir_.File("victim.txt");  // absolute
  ZipBuilder(Zip()).Add("/").Add(victim, "evil").Add("//etc/").Close();

  ASSERT_TRUE(Extract());

  const Items expected = {{Out(), false}, {Out() + victim, true}, {Out() + "/etc", false}};
  EXPECT_EQ(expected, items_);
  EXPECT_EQ("evil", ReadFile(Out() + victim));
  ExpectNothingOutside();
}

// The entries before a refused one stay; the ones after it are not touched.
TEST_F(UnzipperTest, RefusesNamesThatAreEmptyClimbOutOrAreTooLongToReadWhole) {
  struct Case {
    std::string name;
    bool strip_paths;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"../evil", false, "\"..\" component in name:../evil"},
      {"a/../../evil", false, "\"..\" component"},
      {"a/../b", false, "\"..\" component"},  // refused even when it would stay inside
      {"..", false, "\"..\" component"},
      {"../", false, "\"..\" component"},
      {"/../evil", false, "\"..\" component"},
      {"a/..", true, "\"..\" component"},
      {"", false, "empty name"},
      {std::string(4096, 'n'), false, "name of 4096 bytes or more"},
      {"d/" + std::string(5000, 'n'), true, "name of 4096 bytes or more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    orsa_test::TempDir dir;
    const std::string zip = dir.File("archive.zip");
    const std::string out = dir.File("box/out");
    ZipBuilder(zip).Add("first.txt", "1").Add(c.name, "evil").Add("third.txt", "3").Close();
    Items items;

    EXPECT_FALSE(Unzipper::Unzip(items, zip, out, c.strip_paths));

    EXPECT_EQ((Items{{out + "/first.txt", true}}), items);
    EXPECT_EQ((std::set<std::string>{"archive.zip", "box", "box/out", "box/out/first.txt"}),
              Tree(dir.path()));
    EXPECT_TRUE(Logged("refused zip entry, " + c.message));
  }
}

TEST_F(UnzipperTest, ParentComponentsThatStripPathsDropsAreHarmless) {
  ZipBuilder(Zip()).Add("../../x/evil.txt", "e").Close();

  ASSERT_TRUE(Extract(true));

  EXPECT_EQ((Items{{Out() + "/evil.txt", true}}), items_);
  ExpectNothingOutside();
}

// A symbolic link inside the output folder may lead anywhere: an entry whose
// path meets one is refused rather than written through it.
TEST_F(UnzipperTest, RefusesEntriesWhosePathMeetsASymbolicLink) {
  struct Case {
    std::string entry;
    bool strip_paths;
  };
  const std::vector<Case> cases = {
      {"link/evil", false},      // file below a link to a folder
      {"link/sub/", false},      // folder below it
      {"link/", false},          // the link itself as a folder entry
      {"real/file-link", false}, // a file entry on a link to a file
      {"x/file-link", true},     // the same reached through strip_paths
      {"real/./file-link/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    orsa_test::TempDir dir;
    const std::string zip = dir.File("archive.zip");
    const std::string out = dir.File("out");
    const std::string elsewhere = dir.File("elsewhere");
    fs::create_directories(out + "/real");
    fs::create_directories(elsewhere);
    WriteFile(elsewhere + "/target.txt", "precious");
    fs::create_directory_symlink(elsewhere, out + "/link");
    const std::string file_link = c.strip_paths ? out + "/file-link" : out + "/real/file-link";
    fs::create_symlink(elsewhere + "/target.txt", file_link);
    ZipBuilder(zip).Add(c.entry, c.entry.back() == '/' ? "" : "evil").Close();
    Items items;

    EXPECT_FALSE(Unzipper::Unzip(items, zip, out, c.strip_paths));

    EXPECT_TRUE(items.empty());
    EXPECT_EQ((std::set<std::string>{"target.txt"}), Tree(elsewhere));
    EXPECT_EQ("precious", ReadFile(elsewhere + "/target.txt"));
    EXPECT_TRUE(fs::is_symlink(out + "/link"));
    EXPECT_TRUE(Logged("refused zip entry, symbolic link on its path:" + out));
  }
}

// The restorer extracts the backup archive into the folder that holds it, so
// an entry may name the archive: written, it would change the bytes still to
// be read. However the target is spelled, and by a second name too, it is
// refused like any other refused entry.
TEST_F(UnzipperTest, RefusesAnEntryWhoseTargetIsTheArchiveItself) {
  struct Case {
    std::string entry;
    std::string out;        // the output folder as given, below the case's folder
    std::string hard_link;  // "": none; else a second name of the archive below inst
  };
  const std::vector<Case> cases = {
      {".backup.zip", "inst", ""},
      {"./.backup.zip", "inst", ""},
      {"/.backup.zip", "inst", ""},
      {".backup.zip", "inst/.", ""},
      {".backup.zip", "inst-link", ""},  // a link to inst, as the output folder
      {"pkg/old.zip", "inst", "pkg/old.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " in " + c.out);
    orsa_test::TempDir dir;
    fs::create_directories(dir.File("inst/pkg"));
    fs::create_directory_symlink(dir.File("inst"), dir.File("inst-link"));
    const std::string zip = dir.File("inst/.backup.zip");
    ZipBuilder(zip).Add("first.txt", "1").Add(c.entry, "not the archive").Add("third.txt", "3").Close();
    if (!c.hard_link.empty()) fs::create_hard_link(zip, dir.File("inst/" + c.hard_link));
    const std::string bytes = ReadFile(zip);
    const std::string out = dir.File(c.out);
    Items items;

    // The entry is skipped, unrecorded, and the extraction goes on.
    EXPECT_TRUE(Unzipper::Unzip(items, zip, out, false));

    EXPECT_EQ(bytes, ReadFile(zip));
    EXPECT_EQ((Items{{out + "/first.txt", true}, {out + "/third.txt", true}}), items);
    EXPECT_EQ("3", ReadFile(dir.File("inst/third.txt")));
    EXPECT_TRUE(Logged("refused zip entry, target is the archive itself:" + out + "/"));
  }
}

// An updater may replace the archive by a new one (a rename) while a large
// entry is still being extracted: an entry named like the archive must not
// overwrite the new archive, however the entry or the output folder spell it.
TEST_F(UnzipperTest, AnEntryNamedLikeTheArchiveIsSkippedAfterTheArchiveWasReplaced) {
  struct Case {
    std::string entry;
    std::string out;  // the output folder as given, below the case's folder
  };
  const std::vector<Case> cases = {
      {".backup.zip", "inst"},      {"./.backup.zip", "inst"},  {"//.backup.zip", "inst"},
      {".backup.zip", "inst/."},    {".backup.zip", "inst//"},  {".backup.zip", "inst-link"},
      {"././/.backup.zip", "inst/./"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " in " + c.out);
    orsa_test::TempDir dir;
    fs::create_directories(dir.File("inst"));
    fs::create_directory_symlink(dir.File("inst"), dir.File("inst-link"));
    const std::string zip = dir.File("inst/.backup.zip");
    ZipBuilder(zip).Add("first.txt", "1").Add(c.entry, "old entry").Add("third.txt", "3").Close();
    const std::string out = dir.File(c.out);
    const std::string renewed = "the new archive";
    WriteFile(dir.File("inst/.backup.zip.new"), renewed);
    Unzipper unzipper(zip);
    Items items;

    ASSERT_TRUE(unzipper.GotoFirstItem(nullptr));
    ASSERT_TRUE(unzipper.UnzipCurrentItem(items, out.c_str(), false));
    fs::rename(dir.File("inst/.backup.zip.new"), zip);
    ASSERT_TRUE(unzipper.GotoNextItem(nullptr));
    EXPECT_TRUE(unzipper.UnzipCurrentItem(items, out.c_str(), false));  // skipped, not failed
    ASSERT_TRUE(unzipper.GotoNextItem(nullptr));
    EXPECT_TRUE(unzipper.UnzipCurrentItem(items, out.c_str(), false));

    EXPECT_EQ(renewed, ReadFile(zip));
    EXPECT_EQ((Items{{out + "/first.txt", true}, {out + "/third.txt", true}}), items);
    EXPECT_TRUE(Logged("refused zip entry, target is the archive itself:"));
  }
}

// Only the archive's own folder holds the archive: an entry of its name in
// another folder of the same file system is extracted like any other.
TEST_F(UnzipperTest, AnEntryOfTheArchiveNameInAnotherFolderIsExtracted) {
  struct Case {
    std::string label;
    bool folder_there;     // inst/sub exists before the extraction
    bool folder_entry;     // the archive creates sub/ first
  };
  const std::vector<Case> cases = {{"sub/ there from an earlier install", true, false},
                                   {"sub/ created by the archive", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    orsa_test::TempDir dir;
    fs::create_directories(dir.File("inst"));
    if (c.folder_there) fs::create_directories(dir.File("inst/sub"));
    const std::string zip = dir.File("inst/pkg.zip");
    {
      ZipBuilder builder(zip);
      if (c.folder_entry) builder.Add("sub/");
      builder.Add("sub/pkg.zip", "an inner archive").Close();
    }
    const std::string bytes = ReadFile(zip);
    Items items;

    EXPECT_TRUE(Unzipper::Unzip(items, zip, dir.File("inst"), false));

    EXPECT_EQ(1u, items.count(dir.File("inst/sub/pkg.zip")));
    EXPECT_EQ("an inner archive", ReadFile(dir.File("inst/sub/pkg.zip")));
    EXPECT_EQ(bytes, ReadFile(zip));
    EXPECT_FALSE(Logged("refused zip entry"));
  }
}

// The archive's path may be a link, to a versioned archive say: an entry of
// the link's name is skipped like the archive itself, and neither the link
// nor the archive it leads to changes.
TEST_F(UnzipperTest, AnEntryNamedLikeALinkedArchiveIsSkippedAndTheLinkStays) {
  for (const bool relative : {true, false}) {
    SCOPED_TRACE(relative ? "relative link" : "absolute link");
    orsa_test::TempDir dir;
    fs::create_directories(dir.File("inst/versions"));
    const std::string real = dir.File("inst/versions/backup-2.zip");
    const std::string link = dir.File("inst/.backup.zip");
    const std::string points_to = relative ? "versions/backup-2.zip" : real;
    ZipBuilder(real).Add("setup.bin", "s").Add(".backup.zip", "old entry").Close();
    fs::create_symlink(points_to, link);
    const std::string bytes = ReadFile(real);
    Items items;

    EXPECT_TRUE(Unzipper::Unzip(items, link, dir.File("inst"), false));

    EXPECT_EQ((Items{{dir.File("inst/setup.bin"), true}}), items);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(points_to, fs::read_symlink(link).string());
    EXPECT_EQ(bytes, ReadFile(real));
    EXPECT_TRUE(Logged("refused zip entry, target is the archive itself:" + link));
  }
}

// The extraction runs with the application's protect mutex held: a FIFO at
// a target must not block it, whether a reader holds the FIFO open or not,
// and gets none of the entry's data.
TEST_F(UnzipperTest, AFifoAtATargetIsRefusedWithoutBlocking) {
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "with a reader" : "without a reader");
    fs::remove_all(dir_.File("box"));
    fs::create_directories(Out());
    const std::string fifo = Out() + "/pipe";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const int reader_fd = reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    ZipBuilder(Zip()).Add("first.txt", "1").Add("pipe", "data").Add("third.txt", "3").Close();
    items_.clear();

    std::future<bool> result = std::async(std::launch::async, [this] { return Extract(); });
    const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    int unblock = -1;
    if (!ended) unblock = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // lets it end
    EXPECT_TRUE(ended) << "the extraction blocked on the FIFO";
    EXPECT_FALSE(result.get());
    if (unblock >= 0) ::close(unblock);

    EXPECT_EQ((Items{{Out() + "/first.txt", true}}), items_);
    EXPECT_TRUE(fs::is_fifo(fifo));
    if (reader) {
      char byte;
      EXPECT_GE(0, ::read(reader_fd, &byte, 1));  // nothing was written into it
      ::close(reader_fd);
      EXPECT_TRUE(Logged("refused zip entry, target is not a regular file:" + fifo));
    } else {
      EXPECT_TRUE(Logged("failed to Create the specified file:" + fifo));
    }
  }
}

// Entry names come from the archive: a line feed in one must not end the
// record and start a forged one, nor a control sequence reach a terminal.
TEST_F(UnzipperTest, NamesFromTheArchiveReachTheLogEscapedOnOneLine) {
  const std::string forged = "\nWed, 16 Dec 2026 10:00:00.000 +0000 FATAL [ Guardian  ] forged";
  const std::string shown = "\\nWed, 16 Dec 2026 10:00:00.000 +0000 FATAL [ Guardian  ] forged";
  struct Case {
    std::string entry;
    std::function<void(const std::string& out)> prepare;  // or null
    std::string message;  // the record's text; "{O}" stands for the output folder
  };
  const std::vector<Case> cases = {
      {"q" + forged + "/../x", nullptr,
       "refused zip entry, \"..\" component in name:q" + shown + "/../x"},
      {"l" + forged + "/x",
       [&](const std::string& out) { fs::create_directory_symlink(out, out + "/l" + forged); },
       "refused zip entry, symbolic link on its path:{O}/l" + shown},
      {"f\rX/", [](const std::string& out) { WriteFile(out + "/f\rX", "file"); },
       "can't create dir because a file existed with the same name:{O}/f\\rX"},
      {"d\x1b[2J", [](const std::string& out) { fs::create_directory(out + "/d\x1b[2J"); },
       "can't create file because a dir existed with the same name:{O}/d\\x1b[2J"},
      {"p" + forged + "/b/c.txt", [&](const std::string& out) { WriteFile(out + "/p" + forged, ""); },
       "failed to Create the specified file:{O}/p" + shown + "/b/c.txt"},
      // The file system's own messages quote the names too.
      {"file/" + forged + "/", [](const std::string& out) { WriteFile(out + "/file", ""); },
       "can't unzip current item, exception:"},
      {std::string(300, 'L') + forged + "/", nullptr, "can't unzip current item, exception:"},
      {std::string(300, 'L') + forged, nullptr, "can't unzip current item, exception:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fs::remove_all(dir_.File("box"));
    fs::create_directories(Out());
    if (c.prepare) c.prepare(Out());
    ZipBuilder(Zip()).Add(c.entry, c.entry.back() == '/' ? "" : "x").Close();

    EXPECT_FALSE(Extract());

    std::string message = c.message;
    const std::string::size_type mark = message.find("{O}");
    if (mark != std::string::npos) message.replace(mark, 3, Out());
    EXPECT_TRUE(Logged(message));
  }
  // The exception of the parent folder below a file quotes its path too.
  EXPECT_TRUE(Logged("exception:"));
  for (const std::string& line : log_.Lines()) {
    EXPECT_TRUE(orsa_test::StartsWithDate(line)) << line;
  }
  // A line that a record spilled onto joins its text, and a forged head
  // makes a record of its own.
  for (const orsa_test::LogRecord& record : orsa_test::ReadLogRecords(log_)) {
    EXPECT_EQ("ERROR", record.level) << record.text;
    EXPECT_EQ(std::string::npos, record.text.find_first_of("\n\r\x1b")) << record.text;
  }
}

// The write that follows the path checks, reached as if the file system had
// changed since them.
class UnzipperAfterTheChecks : public Unzipper {
 public:
  using Unzipper::Unzipper;
  using Unzipper::UnzipCurrentFile;
};

TEST_F(UnzipperTest, TheWriteRefusesASymbolicLinkPlacedAfterTheChecks) {
  ZipBuilder(Zip()).Add("a.txt", "evil").Close();
  fs::create_directories(Out());
  const std::string link = Out() + "/a.txt";
  const std::string outside = dir_.File("outside.txt");
  for (const bool outside_exists : {true, false}) {
    SCOPED_TRACE(outside_exists ? "link to a file" : "dangling link");
    fs::remove(outside);
    if (outside_exists) WriteFile(outside, "precious");
    fs::remove(link);
    fs::create_symlink(outside, link);
    UnzipperAfterTheChecks unzipper(Zip());
    ASSERT_TRUE(unzipper.GotoFirstItem(nullptr));

    EXPECT_FALSE(unzipper.UnzipCurrentFile(items_, link, nullptr));

    EXPECT_TRUE(items_.empty());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(outside_exists, fs::exists(outside));
    EXPECT_EQ(outside_exists ? "precious" : "", ReadFile(outside));
    EXPECT_TRUE(Logged("failed to Create the specified file:" + link));
  }
}

TEST_F(UnzipperTest, AnOutputFolderThatIsALinkToAFolderIsUsed) {
  const std::string real = dir_.File("real");
  fs::create_directories(real);
  fs::create_directories(dir_.File("box"));
  fs::create_directory_symlink(real, Out());
  ZipBuilder(Zip()).Add("a.txt", "a").Close();

  ASSERT_TRUE(Extract());

  EXPECT_EQ((Items{{Out() + "/a.txt", true}}), items_);
  EXPECT_EQ("a", ReadFile(real + "/a.txt"));
}

TEST_F(UnzipperTest, AnOutputFolderThatIsNotAFolderIsRefused) {
  fs::create_directories(dir_.File("box"));
  WriteFile(Out(), "a file");
  ZipBuilder(Zip()).Add("a.txt", "a").Close();

  EXPECT_FALSE(Extract());

  EXPECT_TRUE(items_.empty());
  EXPECT_EQ("a file", ReadFile(Out()));
  EXPECT_TRUE(Logged("the specified out dir is NOT a dir"));
}

// The restorer lets such errors reach the protect thread's catch.
TEST_F(UnzipperTest, AnOutputFolderBelowAFileThrows) {
  fs::create_directories(dir_.File("box"));
  WriteFile(dir_.File("box/file"), "a file");
  ZipBuilder(Zip()).Add("a.txt", "a").Close();

  EXPECT_THROW(Unzipper::Unzip(items_, Zip(), dir_.File("box/file/out"), false), std::exception);
  EXPECT_TRUE(items_.empty());
}

TEST_F(UnzipperTest, AnEmptyOutputFolderMeansTheWorkingDirectory) {
  ZipBuilder(Zip()).Add("sub/").Add("sub/a.txt", "a").Close();
  fs::create_directories(Out());
  const fs::path saved = fs::current_path();
  fs::current_path(Out());
  const bool result = Unzipper::Unzip(items_, Zip(), "", false);
  fs::current_path(saved);

  ASSERT_TRUE(result);
  EXPECT_EQ((Items{{Out() + "/sub", false}, {Out() + "/sub/a.txt", true}}), items_);
  EXPECT_EQ("a", ReadFile(Out() + "/sub/a.txt"));
}

// Whatever cannot be opened as an archive: the output folder is still
// created, the result is false and the extraction says nothing.
TEST_F(UnzipperTest, ArchivesThatCannotBeReadGiveFalseQuietly) {
  ZipBuilder(dir_.File("valid.zip")).Add("a.txt", Lines(200)).Add("b.txt", "b").Close();
  const std::string valid = ReadFile(dir_.File("valid.zip"));
  struct Case {
    std::string label;
    bool exists;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"missing", false, ""},
      {"zero bytes", true, ""},
      {"plain text", true, "this is not a zip archive\n"},
      {"first half", true, valid.substr(0, valid.size() / 2)},
      {"end cut off", true, valid.substr(0, valid.size() - 40)},
      {"end record only", true, valid.substr(valid.size() - 22)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_.File("box"));
    fs::remove(Zip());
    if (c.exists) WriteFile(Zip(), c.bytes);
    items_.clear();

    EXPECT_FALSE(Extract());

    EXPECT_TRUE(items_.empty());
    EXPECT_TRUE(fs::is_directory(Out()));
    EXPECT_TRUE(fs::is_empty(Out()));
    EXPECT_FALSE(LoggedAnything());
  }
}

TEST_F(UnzipperTest, AnArchiveWithoutEntriesGivesFalse) {
  ZipBuilder(Zip()).Close();

  EXPECT_FALSE(Extract());

  EXPECT_TRUE(items_.empty());
  EXPECT_TRUE(fs::is_empty(Out()));
}

// An entry that cannot be read whole and intact fails: it is not recorded and
// the extraction stops there, so that no cut or corrupt installer is run. The
// file it was to replace is emptied only once the entry's first bytes have
// been read.
TEST_F(UnzipperTest, AnEntryThatCannotBeReadWholeAndIntactFails) {
  const std::string text = Lines(4000);
  const std::size_t good = 64 * 1024;
  const ZipBuilder::Options stored{false, "", ""};
  struct Case {
    std::string label;
    std::function<void(ZipBuilder&)> add;  // adds the entry "damaged"
    std::function<void()> damage;          // then changes the closed archive, or null
    std::string message;
    bool kept;  // the file already at the target keeps its content
  };
  const std::vector<Case> cases = {
      {"stored, a byte changed", [&](ZipBuilder& zip) { zip.Add("damaged", text, stored); },
       [&] {
         std::string zip = ReadFile(Zip());
         zip[DataOffset(zip, "damaged") + 100] ^= 0x55;
         WriteFile(Zip(), zip);
       },
       "CRC error in current item:", false},
      {"deflated, a wrong CRC declared",
       [&](ZipBuilder& zip) {
         zip.AddRawDeflated("damaged", RawDeflate(text), text.size(), Crc32(text) ^ 1);
       },
       nullptr, "CRC error in current item:", false},
      {"deflated, a block of the reserved type after 64 KiB",
       [&](ZipBuilder& zip) {
         zip.AddRawDeflated("damaged", RawDeflate(text.substr(0, good)) + '\x07', text.size(),
                            Crc32(text));
       },
       nullptr, "failed to read current item:", false},
      {"deflated, the stream ends before the size declared",
       [&](ZipBuilder& zip) {
         zip.AddRawDeflated("damaged", RawDeflate(text.substr(0, good), true), text.size(),
                            Crc32(text));
       },
       nullptr, "failed to read current item:", false},
      {"deflated, a block of the reserved type first",
       [&](ZipBuilder& zip) { zip.AddRawDeflated("damaged", "\x07", text.size(), Crc32(text)); },
       nullptr, "failed to read current item:", true},
      {"deflated, an empty stream where bytes are declared",
       [&](ZipBuilder& zip) {
         zip.AddRawDeflated("damaged", RawDeflate("", true), text.size(), Crc32(text));
       },
       nullptr, "failed to read current item:", true},
      {"deflated, no bytes declared nor given, a wrong CRC declared",
       [&](ZipBuilder& zip) { zip.AddRawDeflated("damaged", RawDeflate("", true), 0, 1); },
       nullptr, "CRC error in current item:", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_.File("box"));
    fs::create_directories(Out());
    WriteFile(Out() + "/damaged", "precious");
    {
      ZipBuilder zip(Zip());
      zip.Add("first.txt", "1");
      c.add(zip);
      zip.Add("last.txt", "3");
      zip.Close();
    }
    if (c.damage) c.damage();
    items_.clear();

    EXPECT_FALSE(Extract());

    EXPECT_EQ((Items{{Out() + "/first.txt", true}}), items_);
    EXPECT_FALSE(fs::exists(Out() + "/last.txt"));
    EXPECT_TRUE(Logged(c.message));
    if (c.kept) {
      EXPECT_EQ("precious", ReadFile(Out() + "/damaged"));
    } else {
      EXPECT_TRUE(Logged(c.message + Out() + "/damaged"));
    }
  }
}

// A write that fails, here by the file size limit as on a full disk, fails
// the entry: whether it fails in the copy or only when the last buffered
// bytes are written at the close.
TEST_F(UnzipperTest, AWriteThatFailsFailsTheEntry) {
  struct Case {
    std::string label;
    std::size_t limit;
    std::size_t size;  // of the entry; below the stream's buffer closes late
  };
  const std::vector<Case> cases = {{"in the copy", 64 << 10, 1 << 20},
                                   {"at the close", 3000, 3900}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_.File("box"));
    ZipBuilder(Zip()).Add("first.txt", "1").Add("big", Lines(50000).substr(0, c.size)).Close();

    // 1: the extraction succeeded, 2: the file was recorded.
    const int outcome = orsa_test::RunWithFileSizeLimit(c.limit, [this] {
      Items items;
      const bool extracted = Unzipper::Unzip(items, Zip(), Out(), false);
      return (extracted ? 1 : 0) | (items.count(Out() + "/big") != 0 ? 2 : 0);
    });

    EXPECT_EQ(0, outcome);
    EXPECT_TRUE(Logged("failed to write the specified file:" + Out() + "/big"));
  }
}

TEST_F(UnzipperTest, AnEntryWhoseLocalHeaderIsBrokenStopsTheExtraction) {
  ZipBuilder(Zip()).Add("first.txt", "1").Add("second.txt", "2").Add("third.txt", "3").Close();
  std::string zip = ReadFile(Zip());
  zip[DataOffset(zip, "second.txt") - 30 - 10] = 'X';  // its "PK\3\4"
  WriteFile(Zip(), zip);

  EXPECT_FALSE(Extract());

  EXPECT_EQ((Items{{Out() + "/first.txt", true}}), items_);
  EXPECT_TRUE(Logged("can't open current item to unzip"));
  // The file was created before the entry could be read; it stays, empty.
  EXPECT_EQ((std::set<std::string>{"first.txt", "second.txt"}), Tree(Out()));
  EXPECT_EQ("", ReadFile(Out() + "/second.txt"));
}

// An entry list that ends early must not pass for a whole archive: the
// entries after the damage would be missing from a restore that succeeds.
TEST_F(UnzipperTest, ADamagedEntryListFailsTheExtraction) {
  struct Case {
    std::string label;
    std::function<void()> damage;
    std::vector<std::string> extracted;  // before the damage showed
  };
  const std::vector<Case> cases = {
      {"the second directory record broken", [this] { orsa_test::BreakDirectoryRecord(Zip(), 1); },
       {"first.txt"}},
      {"one entry more declared than the archive holds",
       [this] { orsa_test::DeclareEntryCount(Zip(), 3); }, {"first.txt", "second.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_.File("box"));
    ZipBuilder(Zip()).Add("first.txt", "1").Add("second.txt", "2").Close();
    c.damage();
    items_.clear();

    EXPECT_FALSE(Extract());

    Items extracted;
    for (const std::string& name : c.extracted) extracted[Out() + "/" + name] = true;
    EXPECT_EQ(extracted, items_);
    EXPECT_TRUE(Logged("unzGoToNextFile failed:"));
  }
}

// minizip's walk never reports the end of a list of 65535 entries: the walk
// ends at the count the archive declares.
TEST_F(UnzipperTest, AnArchiveOf65535EntriesExtractsWhole) {
  ZipBuilder(Zip()).Add("d/").Add("last.txt", "last").Close();
  orsa_test::RepeatDirectoryRecord(Zip(), 0, 65534);

  ASSERT_TRUE(Extract());

  EXPECT_EQ((Items{{Out() + "/d", false}, {Out() + "/last.txt", true}}), items_);
  EXPECT_EQ(65535, Unzipper(Zip()).GetItemCount());
}

// A count cut short, as a damaged two-byte count would be, hides the entries
// after it: Info-ZIP's unzip refuses such an archive, and so must the
// extraction, however the archive is laid out.
TEST_F(UnzipperTest, ADirectoryThatGoesOnAfterTheDeclaredCountFailsTheExtraction) {
  const std::vector<RawEntry> two = {RawEntry("z-data.txt", "data"),
                                     RawEntry("a-install.sh", "#!/bin/sh\n")};
  struct Case {
    std::string label;
    std::function<void()> build;  // writes Zip()
    std::uint64_t declared;
  };
  const std::vector<Case> cases = {
      {"minizip's archive, one of two declared",
       [this] {
         ZipBuilder(Zip()).Add("z-data.txt", "data").Add("a-install.sh", "#!/bin/sh\n").Close();
         orsa_test::DeclareEntryCount(Zip(), 1);
       }, 1},
      {"two of three declared",
       [this] {
         ZipBuilder(Zip()).Add("z-data.txt", "data").Add("b", "b").Add("a-install.sh", "x").Close();
         orsa_test::DeclareEntryCount(Zip(), 2);
       }, 2},
      {"a zip64 end record declaring one of two",
       [&] { WriteFile(Zip(), RawZip(two, {"", true, 1})); }, 1},
      {"data prepended, one of two declared",
       [&] { WriteFile(Zip(), RawZip(two, {"#!/bin/sh\nexit 0\n" + Noise(3000, 5), false, 1})); },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_.File("box"));
    c.build();
    ASSERT_NE(0, InfoZip("unzip", {"-t", Zip()}, dir_.path()));
    items_.clear();

    EXPECT_FALSE(Extract());

    EXPECT_EQ(1u, items_.count(Out() + "/z-data.txt"));
    EXPECT_FALSE(fs::exists(Out() + "/a-install.sh"));
    const std::string count = std::to_string(c.declared);
    EXPECT_TRUE(Logged("zip entry count mismatch, declared:" + count +
                       ",directory not ended after entry:" + count));
  }
}

// Archives whose layout the count check must not mistake for a longer
// directory: prepended data, a zip64 end record, and the same read whole.
TEST_F(UnzipperTest, ADirectoryThatEndsAtTheDeclaredCountExtractsWhole) {
  const std::vector<RawEntry> entries = {RawEntry("bin/"), RawEntry("bin/tool", Lines(500)),
                                         RawEntry("z", "z", false)};
  const std::vector<std::pair<std::string, RawZipOptions>> cases = {
      {"plain", {}},
      {"data prepended", {"#!/bin/sh\nexit 0\n" + Noise(70000, 3), false, -1}},
      {"a zip64 end record", {"", true, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    fs::remove_all(dir_.File("box"));
    WriteFile(Zip(), RawZip(entries, c.second));
    items_.clear();

    ASSERT_TRUE(Extract());

    EXPECT_EQ((Items{{Out() + "/bin", false}, {Out() + "/bin/tool", true}, {Out() + "/z", true}}),
              items_);
    EXPECT_EQ(Lines(500), ReadFile(Out() + "/bin/tool"));
    EXPECT_FALSE(LoggedAnything());
  }
}

// Sizes and offsets that stand at 0xFFFFFFFF with their values in a zip64
// extra field, as `zip -fz` writes them and any writer of a 4 GiB member:
// extracted byte for byte as unzip extracts them.
TEST_F(UnzipperTest, Zip64EntriesExtractAsUnzipExtractsThem) {
  const std::string text = Lines(4000);
  const std::string noise = Noise(200000, 7);
  struct Case {
    std::string label;
    std::function<void()> build;  // writes Zip()
    int unzip_status = 0;         // 1: unzip warns of the prepended data
  };
  const auto raw = [&](std::vector<RawEntry> entries, RawZipOptions options = {}) {
    return [this, entries, options] { WriteFile(Zip(), RawZip(entries, options)); };
  };
  const auto zip_fz = [&](const std::vector<std::string>& level) {
    return [this, level, &text, &noise] {
      orsa_test::TempDir source;
      fs::create_directories(source.File("pkg/lib"));
      WriteFile(source.File("pkg/setup.sh"), "#!/bin/sh\necho installed\n");
      WriteFile(source.File("pkg/lib/text.txt"), text);
      WriteFile(source.File("pkg/lib/noise.bin"), noise);
      WriteFile(source.File("pkg/empty"), "");
      std::vector<std::string> arguments = {"-fz", "-X", "-r"};
      arguments.insert(arguments.end(), level.begin(), level.end());
      arguments.insert(arguments.end(), {Zip(), "pkg"});
      ASSERT_EQ(0, InfoZip("zip", arguments, source.path()));
    };
  };
  const RawEntry stored = RawEntry("stored.bin", noise, false).Zip64(true, true);
  const RawEntry deflated = RawEntry("deflated.txt", text).Zip64(true, true);
  const RawEntry everything = RawEntry("all.txt", text).Zip64(true, true, true, true);
  RawEntry after_others = RawEntry("after.txt", text).Zip64(true, false, true);
  after_others.extra_before = std::string("UT\x05\0\x03\0\0\0\0", 9);
  const RawEntry small_stored = RawEntry("small", "s", false).Zip64(true, true, false, true);
  // minizip does not step over a zip64 block it leaves aside, and reads on
  // from inside it.
  RawEntry before_others = RawEntry("before.txt", text).Zip64(true, true, true);
  before_others.damage_extra = [](std::string& e) { e += std::string("UT\x05\0\x03\0\0\0\0", 9); };
  RawEntry last_before_others = before_others;
  last_before_others.name = "last.txt";
  const std::vector<Case> cases = {
      {"zip -fz, deflated", zip_fz({})},
      {"zip -fz, stored", zip_fz({"-0"})},
      {"sizes only in the extra field, stored", raw({stored, RawEntry("next.txt", "n")})},
      {"sizes only in the extra field, deflated", raw({deflated, RawEntry("next.txt", "n")})},
      {"sizes and offset in the extra field, local sizes too", raw({RawEntry("first", "1"), everything})},
      {"the uncompressed size only, after another block", raw({after_others})},
      {"a stored entry of one byte", raw({small_stored, stored})},
      {"the zip64 block before another", raw({before_others, stored, last_before_others})},
      {"zip64 end record", raw({stored, deflated}, {"", true, -1})},
      {"data prepended", raw({everything, stored}, {"#!/bin/sh\nexit 0\n", false, -1}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_.File("box"));
    fs::remove_all(dir_.File("unzipped"));
    fs::remove(Zip());
    c.build();
    fs::create_directories(dir_.File("unzipped"));
    ASSERT_EQ(c.unzip_status, InfoZip("unzip", {"-t", Zip()}, dir_.path()));
    ASSERT_EQ(c.unzip_status, InfoZip("unzip", {Zip()}, dir_.File("unzipped")));
    items_.clear();

    ASSERT_TRUE(Extract());

    const auto expected = Contents(dir_.File("unzipped"));
    EXPECT_EQ(expected, Contents(Out()));
    for (const auto& item : items_) {
      EXPECT_EQ(1u, expected.count(item.first.substr(Out().size() + 1) + (item.second ? "" : "/")))
          << item.first;
    }
    EXPECT_FALSE(LoggedAnything());
  }
}

// A zip64 extra field that lacks a field it stands for, or whose values
// contradict the entry, fails the entry before its target is touched, or
// as any entry that cannot be read whole and intact fails.
TEST_F(UnzipperTest, AZip64EntryWhoseExtraFieldIsDamagedOrContradictsFails) {
  const std::string text = Lines(2000);
  // Adds `delta` to the 64-bit value `index` of the zip64 block that starts the extra field.
  const auto shift_value = [](int index, std::int64_t delta) {
    return [index, delta](std::string& extra) {
      std::uint64_t value = 0;
      for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(extra[4 + 8 * index + i]);
      value += static_cast<std::uint64_t>(delta);
      for (int i = 0; i < 8; ++i) extra[4 + 8 * index + i] = static_cast<char>(value >> (8 * i));
    };
  };
  struct Case {
    std::string label;
    RawEntry entry;  // named "damaged"
    std::string message;
    bool kept;  // the file already at the target keeps its content
  };
  // Sizes that contradict the data are given in the local header too, so
  // that only the data can tell.
  const auto entry = [&](bool deflate, std::function<void(std::string&)> damage,
                         std::function<void(std::string&)> damage_local = nullptr) {
    RawEntry e = RawEntry("damaged", text, deflate).Zip64(true, true, true, true);
    e.damage_extra = damage;
    e.damage_local_extra = damage_local ? damage_local : damage;
    return e;
  };
  const auto both = [&](int index, std::int64_t delta) { return shift_value(index, delta); };
  const auto none = [](std::string&) {};
  const std::vector<Case> cases = {
      {"no zip64 block", entry(true, [](std::string& e) { e = std::string("UT\x01\0\x03", 5); }),
       "damaged zip64 extra field:", true},
      {"a block too short for its fields",
       entry(false, [](std::string& e) { e[2] = 16; e.resize(20); }, none),
       "damaged zip64 extra field:", true},
      {"a block longer than the extra field",
       entry(false, [](std::string& e) { e.resize(e.size() - 3); }, none),
       "damaged zip64 extra field:", true},
      {"no extra field at all: the fields are taken as they stand",
       entry(true, [](std::string& e) { e.clear(); }, none),
       "can't open current item to unzip", true},
      {"stored, a larger uncompressed size", entry(false, both(0, 1)),
       "failed to read current item:", false},
      {"stored, both sizes larger", entry(false, [&](std::string& e) {
         both(0, 1)(e);
         both(1, 1)(e);
       }), "CRC error in current item:", false},
      {"stored, a smaller size", entry(false, [&](std::string& e) {
         both(0, -1)(e);
         both(1, -1)(e);
       }), "CRC error in current item:", false},
      {"deflated, a larger uncompressed size", entry(true, both(0, 1)),
       "failed to read current item:", false},
      {"deflated, a compressed size that cuts the stream", entry(true, both(1, -100)),
       "failed to read current item:", false},
      {"a compressed size beyond the archive", entry(false, both(1, 1000)),
       "failed to read current item:", false},
      {"an uncompressed size of 2^60", entry(false, both(0, std::int64_t{1} << 60)),
       "failed to read current item:", false},
      {"the local header's zip64 sizes contradict", entry(true, none, both(0, 1)),
       "can't open current item to unzip", true},
      {"the local header's zip64 field too short",
       entry(true, none, [](std::string& e) { e[2] = 8; e.resize(12); }),
       "can't open current item to unzip", true},
      {"an offset that misses the local header", entry(true, shift_value(2, 1), none),
       "can't open current item to unzip", true},
      {"an offset at the end of the range", entry(true, shift_value(2, -100), none),
       "can't open current item to unzip", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_.File("box"));
    fs::create_directories(Out());
    WriteFile(Out() + "/damaged", "precious");
    WriteFile(Zip(), RawZip({RawEntry("first.txt", "1"), c.entry, RawEntry("last.txt", "3")}));
    items_.clear();

    EXPECT_FALSE(Extract());

    EXPECT_EQ((Items{{Out() + "/first.txt", true}}), items_);
    EXPECT_FALSE(fs::exists(Out() + "/last.txt"));
    EXPECT_TRUE(Logged(c.message)) << ::testing::PrintToString(log_.Lines());
    if (c.kept) {
      EXPECT_EQ("precious", ReadFile(Out() + "/damaged"));
    }
  }
}

// minizip hands back the raw bytes of a method it cannot decode, with no
// check: written, they would run as the installer. The entry fails before
// its target or the target's folder is touched.
TEST_F(UnzipperTest, OnlyStoredAndDeflatedEntriesAreExtracted) {
  const std::string data = Lines(20);
  for (const unsigned method : {1u, 9u, 12u, 14u, 99u}) {
    for (const bool exists : {true, false}) {
      SCOPED_TRACE("method " + std::to_string(method) + (exists ? ", over a file" : ", new"));
      fs::remove_all(dir_.File("box"));
      fs::create_directories(Out());
      const std::string target = exists ? Out() + "/pkg.bin" : Out() + "/new/pkg.bin";
      if (exists) WriteFile(target, "precious");
      const std::string name = target.substr(Out().size() + 1);
      ZipBuilder(Zip()).Add("first.txt", "1").Add(name, data, {false, "", ""}).Add("z", "z").Close();
      orsa_test::DeclareMethod(Zip(), name, method);
      items_.clear();

      EXPECT_FALSE(Extract());

      EXPECT_EQ((Items{{Out() + "/first.txt", true}}), items_);
      EXPECT_TRUE(Logged("unsupported compression method " + std::to_string(method) + ":" +
                         target));
      if (exists) {
        EXPECT_EQ("precious", ReadFile(target));
      } else {
        EXPECT_FALSE(fs::exists(Out() + "/new"));
      }
    }
  }
}

// No password is given, so an encrypted entry cannot be read intact.
TEST_F(UnzipperTest, EncryptedEntriesFail) {
  const std::string secret = Lines(50);
  for (const bool deflate : {true, false}) {
    SCOPED_TRACE(deflate ? "deflated" : "stored");
    fs::remove_all(dir_.File("box"));
    ZipBuilder(Zip()).Add("secret.txt", secret, {deflate, "password", ""}).Close();
    items_.clear();

    EXPECT_FALSE(Extract());

    EXPECT_TRUE(items_.empty());
    EXPECT_TRUE(Logged("failed to read current item:" + Out() + "/secret.txt") ||
                Logged("CRC error in current item:" + Out() + "/secret.txt"));
    ExpectNothingOutside();
  }
}

TEST_F(UnzipperTest, AFileAndAFolderOfTheSameNameConflict) {
  struct Case {
    std::string label;
    std::vector<std::string> entries;  // a trailing '/' makes a folder
    std::string on_disk;               // "file" or "folder" already at out/a
    std::string message;
  };
  const std::vector<Case> cases = {
      {"file, then folder", {"a", "a/"}, "",
       "can't create dir because a file existed with the same name:"},
      {"folder, then file", {"a/", "a"}, "",
       "can't create file because a dir existed with the same name:"},
      {"folder entry on a file", {"a/"}, "file",
       "can't create dir because a file existed with the same name:"},
      {"file entry on a folder", {"a"}, "folder",
       "can't create file because a dir existed with the same name:"},
      {"file below a file", {"a/b.txt"}, "file", "failed to Create the specified file:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_.File("box"));
    fs::create_directories(Out());
    if (c.on_disk == "file") WriteFile(Out() + "/a", "kept");
    if (c.on_disk == "folder") fs::create_directory(Out() + "/a");
    ZipBuilder zip(Zip());
    for (const std::string& entry : c.entries) zip.Add(entry, entry.back() == '/' ? "" : "x");
    zip.Close();
    items_.clear();

    EXPECT_FALSE(Extract());

    EXPECT_TRUE(Logged(c.message + Out() + "/a"));
    if (c.on_disk == "file") {
      EXPECT_EQ("kept", ReadFile(Out() + "/a"));
    }
    ExpectNothingOutside();
  }
}

// A folder that cannot be created below a file is a file-system error: the
// file's parent is only logged, a folder entry fails.
TEST_F(UnzipperTest, FoldersBelowAFile) {
  fs::create_directories(Out());
  WriteFile(Out() + "/a", "kept");

  ZipBuilder(Zip()).Add("a/b/c.txt", "x").Close();
  EXPECT_FALSE(Extract());
  EXPECT_TRUE(Logged("exception:"));
  EXPECT_TRUE(Logged("failed to Create the specified file:" + Out() + "/a/b/c.txt"));

  ZipBuilder(Zip()).Add("first.txt", "1").Add("a/b/").Add("last.txt", "3").Close();
  items_.clear();
  EXPECT_FALSE(Extract());
  EXPECT_TRUE(Logged("can't unzip current item, exception:"));
  EXPECT_EQ("kept", ReadFile(Out() + "/a"));
  EXPECT_EQ(1u, items_.count(Out() + "/first.txt"));
  EXPECT_FALSE(fs::exists(Out() + "/last.txt"));
}

TEST_F(UnzipperTest, DescribesAndFindsEntriesByExtension) {
  ZipBuilder(Zip())
      .Add("a.txt", "aaa")
      .Add("x.apk/")
      .Add("pkg/b.apk", Lines(100), {true, "", std::string(300, 'c')})
      .Add("c.apk", "c", {false, "", "short"})
      .Close();
  Unzipper unzipper(Zip());
  ASSERT_EQ(4, unzipper.GetItemCount());
  UZFileInfo info;

  ASSERT_TRUE(unzipper.GotoFirstItem(".apk"));
  ASSERT_TRUE(unzipper.GetCurrentItemInfo(info));
  EXPECT_EQ("pkg/b.apk", info.name);
  EXPECT_EQ(std::string(255, 'c'), info.comment);  // cut to what the description holds
  EXPECT_FALSE(info.is_dir);
  EXPECT_EQ(8u, info.compression_method);
  EXPECT_EQ(Lines(100).size(), info.uncompressed_size);
  EXPECT_LT(info.compressed_size, info.uncompressed_size);

  ASSERT_TRUE(unzipper.GotoNextItem(".apk"));
  ASSERT_TRUE(unzipper.GetCurrentItemInfo(info));
  EXPECT_EQ("c.apk", info.name);
  EXPECT_EQ("short", info.comment);
  EXPECT_EQ(0u, info.compression_method);
  EXPECT_FALSE(unzipper.GotoNextItem(".apk"));

  EXPECT_FALSE(unzipper.GotoFirstItem(".APK"));
  EXPECT_FALSE(unzipper.GotoFirstItem(".ap"));

  ASSERT_TRUE(unzipper.GotoFirstItem(".txt"));
  ASSERT_TRUE(unzipper.GotoNextItem(""));
  ASSERT_TRUE(unzipper.GetCurrentItemInfo(info));
  EXPECT_EQ("x.apk/", info.name);
  EXPECT_TRUE(info.is_dir);
  ASSERT_TRUE(unzipper.GotoNextItem(nullptr));
  ASSERT_TRUE(unzipper.GotoNextItem(nullptr));
  EXPECT_FALSE(unzipper.GotoNextItem(nullptr));
}

TEST_F(UnzipperTest, UnzipsOneEntryAtATime) {
  ZipBuilder(Zip()).Add("skip.txt", "s").Add("dir/take.txt", "t").Close();
  fs::create_directories(Out());
  Unzipper unzipper(Zip());

  ASSERT_TRUE(unzipper.GotoFirstItem(".txt"));
  ASSERT_TRUE(unzipper.GotoNextItem(".txt"));
  ASSERT_TRUE(unzipper.UnzipCurrentItem(items_, Out().c_str(), true));
  EXPECT_EQ((Items{{Out() + "/take.txt", true}}), items_);
  EXPECT_EQ((std::set<std::string>{"take.txt"}), Tree(Out()));
}

TEST_F(UnzipperTest, WithoutAnOpenArchiveNothingHappens) {
  Unzipper unzipper(dir_.File("missing.zip"));
  UZFileInfo info;
  EXPECT_EQ(0, unzipper.GetItemCount());
  EXPECT_FALSE(unzipper.GotoFirstItem(nullptr));
  EXPECT_FALSE(unzipper.GotoNextItem(".apk"));
  EXPECT_FALSE(unzipper.GetCurrentItemInfo(info));
  EXPECT_FALSE(LoggedAnything());

  EXPECT_FALSE(unzipper.UnzipCurrentItem(items_, dir_.path().c_str(), false));
  EXPECT_TRUE(Logged("uz_file_ can't be null"));

  ZipBuilder(dir_.File("missing.zip")).Add("a.txt", "a").Close();
  EXPECT_TRUE(unzipper.OpenZip());
  EXPECT_EQ(1, unzipper.GetItemCount());
  unzipper.CloseZip();
  EXPECT_EQ(0, unzipper.GetItemCount());
}

}  // namespace
