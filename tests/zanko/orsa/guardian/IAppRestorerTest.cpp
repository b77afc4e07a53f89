// The package restorers with archives built by the test and packages that note
// each run; every restore extracts into a temporary installation folder.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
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
