// The package restorers with archives built by the test and packages that note
// each run; every restore extracts into a temporary installation folder.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/IgnoredSigchld.h"
#include "support/LogRecords.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"
#include "zanko/orsa/guardian/IAppRestorer.h"
#include "zanko/orsa/utils/AppInstaller.h"
#include "zanko/orsa/utils/ShellQuote.h"

namespace {

using zanko::orsa::guardian::AppInstallRestorer;
using zanko::orsa::guardian::AppInstallRestorerByZipPackage;
using zanko::orsa::utils::AppInstaller;
using zanko::orsa::utils::QuoteForShell;

const char kModule[] = " Guardian  ";

class RestorerTest : public ::testing::Test {
 protected:
  // A package that notes "<its own path> <word>" in runs_ and exits with `status`.
  std::string Package(int status = 0) const {
    return "#!/bin/sh\necho \"$0 $1\" >> " + QuoteForShell(runs_) + "\nexit " + std::to_string(status) + "\n";
  }

  // Every path under `folder`, relative to it, sorted.
  static std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      paths.push_back(std::filesystem::relative(entry.path(), folder).string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // The " Guardian  " records written since the last call.
  std::vector<std::string> NewTexts() {
    const std::vector<std::string> all = orsa_test::ModuleTexts(log_, kModule);
    std::vector<std::string> texts(all.begin() + std::min(seen_, all.size()), all.end());
    seen_ = all.size();
    return texts;
  }

  orsa_test::IgnoredSigchld sigchld_;  // as in the daemon
  orsa_test::LogCapture log_;
  orsa_test::TempDir work_{"orsa-restore"};
  std::string runs_ = work_.File("runs");
  std::string zip_ = work_.File("backup.zip");
  AppInstaller installer_;
  size_t seen_ = 0;
};

struct Entry {
  std::string name;
  std::string content;
};

struct RestoreCase {
  const char* name;
  std::vector<Entry> before;   // the installation folder's content; a name ending in "/" is a folder
  std::vector<Entry> archive;  // in archive order
  bool restored;
  std::string package;              // the path run, relative to the folder; "" none
  std::vector<std::string> after;   // the folder's content afterwards
  std::vector<std::string> texts;   // the records; "{F}" stands for the folder, "..." ends a prefix
};

TEST_F(RestorerTest, InstallsTheFirstExtractedFileAndRemovesEachExtractedPathAlone) {
  const std::string ok = Package(0);
  const std::vector<RestoreCase> cases = {
      {"a folder sorts before its content, so the folder stays when its turn comes",
       {}, {{"b.bin", ok}, {"a/", ""}, {"a/z.bin", ok}}, true, "a/z.bin", {"a"},
       {"{F}/a", "{F}/a/z.bin", "the zip package may include too many files", "enter",
        "exit. tot_success:1", "when removing {F}/a,exception:..."}},
      {"byte order: upper case comes first",
       {}, {{"a.bin", ok}, {"B.bin", ok}}, true, "B.bin", {},
       {"{F}/B.bin", "the zip package may include too many files", "enter", "exit. tot_success:1"}},
      {"a failing package: false, and the extraction is still removed",
       {}, {{"pkg.bin", Package(1)}}, false, "pkg.bin", {},
       {"{F}/pkg.bin", "the zip package may include too many files", "enter", "exit. tot_success:0"}},
      {"folders only: nothing installed, the folder stays",
       {}, {{"pkg/", ""}}, false, "", {"pkg"},
       {"{F}/pkg", "NO file extracted from zip package!"}},
      {"a file of the folder with the package's name is overwritten, run and removed; "
       "a listed folder that held something before stays with it",
       {{"app.bin", "old"}, {"keep.txt", "mine"}, {"bin/", ""}, {"bin/tool.old", "mine"}},
       {{"bin/", ""}, {"bin/new", "new"}, {"app.bin", ok}}, true, "app.bin",
       {"bin", "bin/tool.old", "keep.txt"},
       {"{F}/app.bin", "the zip package may include too many files", "enter",
        "exit. tot_success:1", "when removing {F}/bin,exception:..."}},
      {"a folder where the archive has a file: the extraction fails and nothing runs",
       {{"x/", ""}, {"x/inside", "mine"}}, {{"a.bin", ok}, {"x", ok}}, false, "",
       {"a.bin", "x", "x/inside"}, {"failed to unzip {Z}"}},
  };
  for (const RestoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    orsa_test::TempDir folder("orsa-install");
    for (const Entry& e : c.before) {
      const std::string path = folder.File(e.name);
      if (e.name.back() == '/') {
        ASSERT_EQ(0, mkdir(path.c_str(), 0755));
      } else {
        orsa_test::WriteFile(path, e.content);
      }
    }
    {
      orsa_test::ZipBuilder zip(zip_);
      for (const Entry& e : c.archive) zip.Add(e.name, e.content);
      zip.Close();
    }
    const std::string archive_bytes = orsa_test::ReadFile(zip_);
    orsa_test::WriteFile(runs_, "");

    AppInstallRestorerByZipPackage restorer(zip_, folder.path(), &installer_);
    EXPECT_EQ(c.restored, restorer.RestoreApp());

    EXPECT_EQ(c.package.empty() ? "" : folder.File(c.package) + " install\n", orsa_test::ReadFile(runs_));
    EXPECT_EQ(c.after, Listing(folder.path()));
    EXPECT_EQ(archive_bytes, orsa_test::ReadFile(zip_));  // the archive is left as it was

    const std::vector<std::string> texts = NewTexts();
    ASSERT_EQ(c.texts.size(), texts.size()) << ::testing::PrintToString(texts);
    for (size_t i = 0; i < texts.size(); ++i) {
      std::string expected = c.texts[i];
      for (const auto& mark : {std::make_pair(std::string("{F}"), folder.path()),
                               std::make_pair(std::string("{Z}"), zip_)}) {
        const size_t at = expected.find(mark.first);
        if (at != std::string::npos) expected.replace(at, mark.first.size(), mark.second);
      }
      const size_t ellipsis = expected.find("...");
      if (ellipsis != std::string::npos) {
        EXPECT_EQ(expected.substr(0, ellipsis), texts[i].substr(0, ellipsis));
      } else {
        EXPECT_EQ(expected, texts[i]);
      }
    }
  }
}

// Bytes that do not compress, so that an archive of them is as large as they are.
std::string Noise(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned state = seed;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// An installer package built in a folder where the old archive lay holds an
// entry of the archive's own name, and the restore extracts into the
// archive's folder. Written, a small archive became that entry, sorted first,
// ran as root and was removed; a large one was cut off in the middle of its
// own extraction. The archive must stay as it is, the entry never runs, and
// the rest of the archive restores as usual.
TEST_F(RestorerTest, AnEntryNamedLikeTheArchiveNeitherChangesItNorRuns) {
  const std::vector<Entry> large_tail = {{"tail1.bin", Noise(3 << 20, 1)},
                                         {"tail2.bin", Noise(2 << 20, 2)}};
  for (const std::string name : {".backup.zip", "./.backup.zip", "/.backup.zip"}) {
    for (const bool large : {false, true}) {
      SCOPED_TRACE(name + (large ? ", large" : ", small"));
      orsa_test::TempDir folder("orsa-install");
      const std::string zip = folder.File(".backup.zip");
      // The self-named entry last in the small archive, early in the large one.
      std::vector<Entry> archive = {{"setup.bin", Package(0)}};
      if (!large) archive.push_back({"tail.txt", "data"});
      archive.push_back({name, Package(0)});
      if (large) archive.insert(archive.end(), large_tail.begin(), large_tail.end());
      {
        orsa_test::ZipBuilder builder(zip);
        for (const Entry& e : archive) builder.Add(e.name, e.content, {false, "", ""});
        builder.Close();
      }
      const std::string bytes = orsa_test::ReadFile(zip);
      ASSERT_GT(bytes.size(), large ? size_t{5} << 20 : 0);
      orsa_test::WriteFile(runs_, "");

      AppInstallRestorerByZipPackage restorer(zip, folder.path(), &installer_);
      EXPECT_TRUE(restorer.RestoreApp());

      EXPECT_TRUE(bytes == orsa_test::ReadFile(zip))
          << "the archive changed; its size now " << orsa_test::ReadFile(zip).size();
      EXPECT_EQ(folder.File("setup.bin") + " install\n", orsa_test::ReadFile(runs_));
      const std::vector<std::string> texts = NewTexts();
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(folder.File("setup.bin"), texts.front());
      EXPECT_EQ("exit. tot_success:1", texts.back());
      // The extracted files are removed again; the archive is not among them.
      EXPECT_EQ(std::vector<std::string>{".backup.zip"}, Listing(folder.path()));
    }
  }
}

// A package that still runs when only its first lines are there: a cut or
// damaged copy of it would run too, if the extraction let it through.
std::string Padded(const std::string& script, size_t size) {
  std::string padded = script + "# ";
  while (padded.size() < size) padded += "padding that keeps the package large\n# ";
  return padded;
}

// A cut or corrupt installer must never run as root, and the file it was to
// replace keeps its content when the entry cannot be read at all. Every case
// runs in a child whose file size limit is `limit`, as on a full disk.
TEST_F(RestorerTest, ADamagedArchiveOrAFullDiskRunsNothing) {
  const std::string package = Padded(Package(0), 256 << 10);
  const orsa_test::ZipBuilder::Options stored{false, "", ""};
  struct Case {
    const char* name;
    std::function<void(orsa_test::ZipBuilder&)> add;  // adds the entry "setup.bin"
    std::function<void()> damage;                     // then changes the archive, or null
    size_t limit;
    bool kept;  // the setup.bin already in the folder keeps its content
  };
  const size_t unlimited = size_t{1} << 40;
  const std::vector<Case> cases = {
      {"stored, a byte of the padding changed",
       [&](orsa_test::ZipBuilder& zip) { zip.Add("setup.bin", package, stored); },
       [&] {
         std::string bytes = orsa_test::ReadFile(zip_);
         bytes[orsa_test::DataOffset(bytes, "setup.bin") + package.size() - 10] ^= 0x01;
         orsa_test::WriteFile(zip_, bytes);
       },
       unlimited, false},
      {"deflated, a wrong CRC declared",
       [&](orsa_test::ZipBuilder& zip) {
         zip.AddRawDeflated("setup.bin", orsa_test::RawDeflate(package), package.size(),
                            orsa_test::Crc32(package) ^ 1);
       },
       nullptr, unlimited, false},
      {"deflated, corrupt after its first 64 KiB",
       [&](orsa_test::ZipBuilder& zip) {
         zip.AddRawDeflated("setup.bin", orsa_test::RawDeflate(package.substr(0, 64 << 10)) + '\x07',
                            package.size(), orsa_test::Crc32(package));
       },
       nullptr, unlimited, false},
      {"an unsupported compression method",
       [&](orsa_test::ZipBuilder& zip) { zip.Add("setup.bin", package, stored); },
       [&] { orsa_test::DeclareMethod(zip_, "setup.bin", 99); }, unlimited, true},
      // Handed back raw, with no CRC check, by a minizip built without bzip2.
      {"bzip2, a method that is not built in",
       [&](orsa_test::ZipBuilder& zip) { zip.Add("setup.bin", package, stored); },
       [&] { orsa_test::DeclareMethod(zip_, "setup.bin", 12); }, unlimited, true},
      {"deflated, an empty stream where bytes are declared",
       [&](orsa_test::ZipBuilder& zip) {
         zip.AddRawDeflated("setup.bin", orsa_test::RawDeflate("", true), package.size(),
                            orsa_test::Crc32(package));
       },
       nullptr, unlimited, true},
      // The package, the first entry, is whole: only the directory tells.
      {"the second directory record broken",
       [&](orsa_test::ZipBuilder& zip) { zip.Add("setup.bin", package); },
       [&] { orsa_test::BreakDirectoryRecord(zip_, 1); }, unlimited, false},
      {"one entry more declared than the archive holds",
       [&](orsa_test::ZipBuilder& zip) { zip.Add("setup.bin", package); },
       [&] { orsa_test::DeclareEntryCount(zip_, 3); }, unlimited, false},
      // The package alone extracted, the entry after it left out.
      {"one entry fewer declared than the directory holds",
       [&](orsa_test::ZipBuilder& zip) { zip.Add("setup.bin", package); },
       [&] { orsa_test::DeclareEntryCount(zip_, 1); }, unlimited, false},
      {"a full disk",
       [&](orsa_test::ZipBuilder& zip) { zip.Add("setup.bin", package); }, nullptr, 64 << 10,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orsa_test::TempDir folder("orsa-install");
    orsa_test::WriteFile(folder.File("setup.bin"), "the installed one");
    {
      orsa_test::ZipBuilder zip(zip_);
      c.add(zip);
      zip.Add("z.txt", "after it");
      zip.Close();
    }
    if (c.damage) c.damage();
    orsa_test::WriteFile(runs_, "");

    const int restored = orsa_test::RunWithFileSizeLimit(c.limit, [&] {
      return AppInstallRestorerByZipPackage(zip_, folder.path(), &installer_).RestoreApp() ? 1 : 0;
    });

    EXPECT_EQ(0, restored);
    EXPECT_EQ("", orsa_test::ReadFile(runs_));
    EXPECT_EQ(std::vector<std::string>{"failed to unzip " + zip_}, NewTexts());
    if (c.kept) {
      EXPECT_EQ("the installed one", orsa_test::ReadFile(folder.File("setup.bin")));
    }
  }
}

// Archives that minizip misreads on its own: zip64 fields it never applies,
// and a directory that goes on after a count cut short, whose first entry
// would run though the archive is not whole.
TEST_F(RestorerTest, Zip64ArchivesRestoreAndACountCutShortRunsNothing) {
  const std::string package = Padded(Package(0), 100 << 10);
  const auto raw = [this](const std::vector<orsa_test::RawEntry>& entries,
                          const orsa_test::RawZipOptions& options) {
    return [this, entries, options] { orsa_test::WriteFile(zip_, orsa_test::RawZip(entries, options)); };
  };
  // Info-ZIP's own zip64 archive of the package and a data file.
  const auto zip_fz = [&](const std::string& level) {
    return [this, level, &package] {
      orsa_test::TempDir source("orsa-zip64");
      orsa_test::WriteFile(source.File("a-install.sh"), package);
      orsa_test::WriteFile(source.File("z-data.txt"), Noise(300 << 10, 3));
      const std::string command = "cd " + QuoteForShell(source.path()) + " && zip -q -fz -X " +
                                  level + " " + QuoteForShell(zip_) + " a-install.sh z-data.txt";
      // SIGCHLD is ignored, as in the daemon: the status is lost, the archive tells.
      (void)std::system(command.c_str());
      ASSERT_TRUE(std::filesystem::exists(zip_));
    };
  };
  using orsa_test::RawEntry;
  const RawEntry data = RawEntry("z-data.txt", Noise(300 << 10, 3), false).Zip64(true, true);
  const RawEntry install = RawEntry("a-install.sh", package).Zip64(true, true, true, true);
  struct Case {
    const char* name;
    std::function<void()> build;  // writes zip_
    bool restored;
  };
  const std::vector<Case> cases = {
      {"zip -fz, deflated", zip_fz(""), true},
      {"zip -fz, stored", zip_fz("-0"), true},
      {"sizes and offsets only in zip64 fields", raw({data, install}, {"", true, -1}), true},
      {"the data file first, one entry declared",
       raw({RawEntry("z-data.txt", package), RawEntry("a-install.sh", package)}, {"", false, 1}),
       false},
      {"zip64 fields, the zip64 end record declaring one entry", raw({data, install}, {"", true, 1}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orsa_test::TempDir folder("orsa-install");
    std::filesystem::remove(zip_);
    c.build();
    orsa_test::WriteFile(runs_, "");

    AppInstallRestorerByZipPackage restorer(zip_, folder.path(), &installer_);
    EXPECT_EQ(c.restored, restorer.RestoreApp());

    const std::vector<std::string> texts = NewTexts();
    ASSERT_FALSE(texts.empty());
    if (c.restored) {
      EXPECT_EQ(folder.File("a-install.sh") + " install\n", orsa_test::ReadFile(runs_));
      EXPECT_EQ(folder.File("a-install.sh"), texts.front());
      EXPECT_EQ("exit. tot_success:1", texts.back());
      EXPECT_EQ(std::vector<std::string>{}, Listing(folder.path()));
    } else {
      EXPECT_EQ("", orsa_test::ReadFile(runs_));
      EXPECT_EQ(std::vector<std::string>{"failed to unzip " + zip_}, texts);
    }
  }
}

// An updater renames a new backup onto the archive's path while the restore
// is still extracting a large first entry; the archive holds an entry of its
// own name after it. That entry must neither replace the new backup nor run
// ('.' sorts first). The rename is known to have come in time when the first
// entry's file was still growing after it; an attempt that came too late is
// made again.
TEST_F(RestorerTest, AnArchiveReplacedDuringTheExtractionIsNeitherChangedNorRun) {
  const std::string large = Padded(Package(0), 64 << 20);
  bool in_time = false;
  for (int attempt = 0; attempt < 5 && !in_time; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    orsa_test::TempDir folder("orsa-install");
    const std::string zip = folder.File(".backup.zip");
    orsa_test::ZipBuilder(zip).Add("large.bin", large).Add(".backup.zip", Package(0)).Close();
    const std::string renewed = "the new backup";
    orsa_test::WriteFile(folder.File("new.zip"), renewed);
    orsa_test::WriteFile(runs_, "");
    const std::string first = folder.File("large.bin");
    const auto size_of = [&first] {
      std::error_code error;
      const auto size = std::filesystem::file_size(first, error);
      return error ? 0 : size;
    };

    AppInstallRestorerByZipPackage restorer(zip, folder.path(), &installer_);
    std::future<bool> restore = std::async(std::launch::async, [&] { return restorer.RestoreApp(); });
    const bool grows = orsa_test::WaitFor([&] { return size_of() > 0; }, std::chrono::seconds(120));
    std::filesystem::rename(folder.File("new.zip"), zip);
    in_time = grows && size_of() < large.size();
    ASSERT_EQ(std::future_status::ready, restore.wait_for(std::chrono::seconds(120)));
    const bool restored = restore.get();

    EXPECT_TRUE(restored);
    EXPECT_EQ(renewed, orsa_test::ReadFile(zip));
    EXPECT_EQ(first + " install\n", orsa_test::ReadFile(runs_));
    EXPECT_EQ(std::vector<std::string>{".backup.zip"}, Listing(folder.path()));
  }
  EXPECT_TRUE(in_time) << "the rename never came while the first entry was extracted";
}

// The archive's path may be a link to a versioned archive, and the archive
// may hold an entry of that name: the restore goes on without it, and the
// link and the archive stay as they are.
TEST_F(RestorerTest, ALinkedArchiveHoldingItsOwnNameRestores) {
  orsa_test::TempDir folder("orsa-install");
  ASSERT_EQ(0, mkdir(folder.File("versions").c_str(), 0755));
  const std::string real = folder.File("versions/backup-2.zip");
  const std::string link = folder.File(".backup.zip");
  orsa_test::ZipBuilder(real).Add(".backup.zip", Package(0)).Add("setup.bin", Package(0)).Close();
  std::filesystem::create_symlink("versions/backup-2.zip", link);
  const std::string bytes = orsa_test::ReadFile(real);
  orsa_test::WriteFile(runs_, "");

  EXPECT_TRUE(AppInstallRestorerByZipPackage(link, folder.path(), &installer_).RestoreApp());

  EXPECT_EQ(folder.File("setup.bin") + " install\n", orsa_test::ReadFile(runs_));
  EXPECT_EQ("versions/backup-2.zip", std::filesystem::read_symlink(link).string());
  EXPECT_EQ(bytes, orsa_test::ReadFile(real));
  EXPECT_FALSE(std::filesystem::exists(folder.File("setup.bin")));  // removed as usual
}

// The archive names the paths that the restore logs: a line feed in one must
// not end the record and start a forged one, nor an escape byte reach a
// terminal.
TEST_F(RestorerTest, NamesFromTheArchiveReachTheLogEscapedOnOneLine) {
  const std::string forged = "\r\x1b[2J\nWed, 16 Dec 2026 10:00:00.000 +0000 FATAL [ Guardian  ] forged";
  const std::string shown = "\\r\\x1b[2J\\nWed, 16 Dec 2026 10:00:00.000 +0000 FATAL [ Guardian  ] forged";
  orsa_test::TempDir folder("orsa-install");
  // The folder holds the package at its turn, so its removal fails with a
  // warning that quotes it twice.
  orsa_test::ZipBuilder(zip_).Add("a" + forged + "/").Add("a" + forged + "/z.bin", Package(0)).Close();

  EXPECT_TRUE(AppInstallRestorerByZipPackage(zip_, folder.path(), &installer_).RestoreApp());

  const std::vector<std::string> texts = NewTexts();
  ASSERT_EQ(6u, texts.size()) << ::testing::PrintToString(texts);
  EXPECT_EQ(folder.File("a" + shown), texts[0]);
  EXPECT_EQ(folder.File("a" + shown + "/z.bin"), texts[1]);
  const std::string removing = "when removing " + folder.File("a" + shown) + ",exception:";
  EXPECT_EQ(removing, texts[5].substr(0, removing.size()));
  EXPECT_NE(std::string::npos, texts[5].find(shown, removing.size())) << texts[5];
  for (const orsa_test::LogRecord& record : orsa_test::ReadLogRecords(log_)) {
    EXPECT_NE("FATAL", record.level) << record.text;
    EXPECT_EQ(std::string::npos, record.text.find_first_of("\r\x1b")) << record.text;
    // The installer's own records may hold a line feed of their own.
    if (record.module == kModule) {
      EXPECT_EQ(std::string::npos, record.text.find('\n')) << record.text;
    }
  }
}

TEST_F(RestorerTest, AMissingOrUnreadableArchiveInstallsNothing) {
  orsa_test::TempDir folder("orsa-install");
  AppInstallRestorerByZipPackage missing(zip_, folder.path(), &installer_);
  EXPECT_FALSE(missing.RestoreApp());
  EXPECT_EQ(std::vector<std::string>{"NOT Existed: " + zip_}, NewTexts());

  orsa_test::WriteFile(zip_, "no zip at all");
  AppInstallRestorerByZipPackage garbage(zip_, folder.path(), &installer_);
  EXPECT_FALSE(garbage.RestoreApp());
  EXPECT_EQ(std::vector<std::string>{"failed to unzip " + zip_}, NewTexts());

  EXPECT_EQ(std::vector<std::string>{}, Listing(folder.path()));
  EXPECT_EQ("", orsa_test::ReadFile(runs_));
}

// The restore runs on the protect thread with the protect mutex held; an
// install callback would try to pause that same application and wait for ever.
TEST_F(RestorerTest, ARestoreInstallsOnePackageWithoutAnyInstallCallback) {
  int callbacks = 0;
  const auto count = [&callbacks](const std::string&, int) { return ++callbacks; };
  installer_.RegisterInstallEventCallback(count, count);

  struct Case {
    int status;
    bool restored;
    const char* exit_text;
  };
  for (const Case& c : {Case{0, true, "exit. tot_success:1"}, Case{3, false, "exit. tot_success:0"}}) {
    SCOPED_TRACE(c.status);
    const std::string package = work_.File("my pkg \"1\".bin");
    orsa_test::WriteFile(package, Package(c.status), 0600);
    orsa_test::WriteFile(runs_, "");
    EXPECT_EQ(c.restored, AppInstallRestorer(package, &installer_).RestoreApp());
    EXPECT_EQ(package + " install\n", orsa_test::ReadFile(runs_));
    EXPECT_EQ((std::vector<std::string>{"enter", c.exit_text}), NewTexts());
  }
  EXPECT_EQ(0, callbacks);
}

}  // namespace
