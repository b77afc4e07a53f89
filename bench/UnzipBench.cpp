// Extraction of a 50 MiB archive of mixed files by Unzipper::Unzip against
// Info-ZIP's `unzip -o -q` on the same archive, side by side in each round
// (the order alternates, the outputs are removed between runs), reported as
// medians and their ratio. Usage: bench_unzip [rounds]   (default 7)

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "support/ZipBuilder.h"
#include "zanko/orsa/utils/Unzipper.h"

// Passed to posix_spawnp so that unzip runs with this process's environment, including the PATH it
// is looked up in.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using orsa_test::ZipBuilder;

// Xorshift generator with shifts 13, 7 and 17; a zero state would stay zero, so the seed must not
// be 0. The fixed seed in BuildArchive makes every run build the same archive.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // The bound must not be 0, since it is taken modulo.
  std::size_t Below(std::size_t bound) { return static_cast<std::size_t>(Next() % bound); }

 private:
  std::uint64_t state_;
};

std::string RandomBytes(Random& random, std::size_t size) {
  std::string bytes(size, '\0');
  // Each Next fills eight bytes, low byte first; a size that is not a multiple of 8 uses only part
  // of the last word, e.g. 13 bytes take two words and five bytes of the second.
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random.Next();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
      bytes[i + j] = static_cast<char>(word >> (8 * j));
    }
  }
  return bytes;
}

// Log-like text: compresses about as well as logs and sources do.
std::string Text(Random& random, std::size_t size) {
  static const char* const kWords[] = {
      "guardian", "agent", "restart", "status", "install", "package", "alive", "query",
      "thread",   "error", "warning", "config", "folder", "extract", "result", "timeout"};
  std::string text;
  text.reserve(size + 64);
  // Lines are appended whole until the size is reached or passed, then resize trims to the exact
  // size, so the last line may end mid-word.
  while (text.size() < size) {
    text += std::to_string(random.Below(100000));
    // Each line is a number below 100000 followed by 3 to 10 words.
    for (std::size_t words = 3 + random.Below(8); words > 0; --words) {
      text += ' ';
      text += kWords[random.Below(sizeof(kWords) / sizeof(kWords[0]))];
    }
    text += '\n';
  }
  text.resize(size);
  return text;
}

// Binaries that do not compress, big logs, stored media, and some three
// thousand small sources and objects in nested folders.
void BuildArchive(const std::string& path) {
  Random random(20261214);
  ZipBuilder zip(path);
  // Used only for the media files; every other entry uses Add's default options.
  const ZipBuilder::Options stored{false, "", ""};
  // A name ending in '/' with no content is added as a folder entry.
  zip.Add("bin/");
  for (int i = 0; i < 6; ++i) {
    zip.Add("bin/blob-" + std::to_string(i) + ".dat", RandomBytes(random, 4 << 20));
  }
  zip.Add("logs/");
  for (int i = 0; i < 4; ++i) {
    zip.Add("logs/app-" + std::to_string(i) + ".log", Text(random, 12 << 20));
  }
  zip.Add("media/");
  for (int i = 0; i < 4; ++i) {
    zip.Add("media/pic-" + std::to_string(i) + ".jpg", RandomBytes(random, 1 << 20), stored);
  }
  for (int folder = 0; folder < 30; ++folder) {
    const std::string dir = "src/module-" + std::to_string(folder) + "/";
    zip.Add(dir);
    for (int file = 0; file < 100; ++file) {
      // Sizes run from 256 to 256 + 16383 = 16639 bytes; even-numbered files are text, odd ones
      // random bytes, so 30 folders give 1500 of each.
      const std::size_t size = 256 + random.Below(16 << 10);
      if (file % 2 == 0) {
        zip.Add(dir + "file-" + std::to_string(file) + ".cpp", Text(random, size));
      } else {
        zip.Add(dir + "file-" + std::to_string(file) + ".o", RandomBytes(random, size));
      }
    }
    // Added with no content, like the folder entries but without the trailing slash.
    zip.Add(dir + "empty");
  }
  zip.Close();
}

// The steady clock is used so that a change of the wall clock cannot distort a timing.
double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The map of items Unzip fills is not used; a failure is thrown so that main reports it and exits
// with 1.
void RunUnzipper(const std::string& zip, const std::string& out) {
  std::map<std::string, bool> items;
  if (!zanko::orsa::utils::Unzipper::Unzip(items, zip, out, false)) {
    throw std::runtime_error("Unzipper::Unzip failed");
  }
}

void RunInfoZip(const std::string& zip, const std::string& out) {
  // -o overwrites without asking and -q keeps unzip quiet; &arg[0] gives the writable char
  // pointers the argv of posix_spawnp takes.
  std::vector<std::string> args = {"unzip", "-o", "-q", zip, "-d", out};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "unzip", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot run unzip");
  }
  int status = 0;
  // A failed wait, a death by signal and any nonzero exit status all count as failure.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("unzip failed");
  }
}

// Same paths, same kinds, same bytes.
bool SameTrees(const std::string& a, const std::string& b) {
  // Keys are paths relative to each root and types come from symlink_status, so a link is compared
  // as a link, not as its target; map equality checks both the set of paths and each path's type.
  std::map<std::string, fs::file_type> left;
  std::map<std::string, fs::file_type> right;
  for (const auto& entry : fs::recursive_directory_iterator(a)) {
    left[fs::relative(entry.path(), a).string()] = entry.symlink_status().type();
  }
  for (const auto& entry : fs::recursive_directory_iterator(b)) {
    right[fs::relative(entry.path(), b).string()] = entry.symlink_status().type();
  }
  if (left != right) return false;
  for (const auto& [path, type] : left) {
    if (type == fs::file_type::regular &&
        orsa_test::ReadFile(a + "/" + path) != orsa_test::ReadFile(b + "/" + path)) {
      return false;
    }
  }
  return true;
}

// Taken by value so that sorting leaves the caller's vector alone; an even count averages the
// middle two, e.g. {1, 2, 3, 4} gives 2.5. It needs at least one value, which rounds of at least 1
// guarantee.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Result rows go to standard output, tab-separated; progress goes to standard error.
void Row(const std::string& measure, const std::string& value) {
  std::printf("row\tunzip\t%s\t%s\n", measure.c_str(), value.c_str());
}

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument reads as 0 and is raised to 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  try {
    orsa_test::TempDir work("orsa-bench-unzip");
    const std::string zip = work.File("mixed.zip");
    const std::string ours = work.File("out-unzipper");
    const std::string theirs = work.File("out-infozip");
    std::fprintf(stderr, "building the archive in %s\n", work.path().c_str());
    BuildArchive(zip);

    // One untimed run each: warms the page cache and checks the outputs agree.
    RunUnzipper(zip, ours);
    RunInfoZip(zip, theirs);
    // A mismatch does not stop the benchmark; it is reported in the last row.
    const bool same = SameTrees(ours, theirs);

    std::vector<double> ours_s;
    std::vector<double> theirs_s;
    for (int round = 0; round < rounds; ++round) {
      // Each timed run extracts into a missing folder, so the timing includes creating every file.
      fs::remove_all(ours);
      fs::remove_all(theirs);
      auto run_ours = [&] { ours_s.push_back(Seconds([&] { RunUnzipper(zip, ours); })); };
      auto run_theirs = [&] { theirs_s.push_back(Seconds([&] { RunInfoZip(zip, theirs); })); };
      // The order alternates so that neither tool always runs second, after the other has warmed
      // the cache.
      if (round % 2 == 0) {
        run_ours();
        run_theirs();
      } else {
        run_theirs();
        run_ours();
      }
      std::fprintf(stderr, "round %d: Unzipper %.3f s, unzip %.3f s\n", round + 1,
                   ours_s.back(), theirs_s.back());
    }

    // The size of the compressed archive file, not of its contents.
    const double mib = static_cast<double>(fs::file_size(zip)) / (1 << 20);
    const double ours_median = Median(ours_s);
    const double theirs_median = Median(theirs_s);
    const int entries = zanko::orsa::utils::Unzipper(zip).GetItemCount();
    Row("archive", Format("%.1f MiB, ", mib) + std::to_string(entries) + " entries");
    Row("Unzipper::Unzip, median of " + std::to_string(rounds), Format("%.3f s", ours_median));
    Row("unzip -o -q, median of " + std::to_string(rounds), Format("%.3f s", theirs_median));
    Row("ratio Unzipper / unzip", Format("%.2f", ours_median / theirs_median));
    Row("outputs identical", same ? "yes" : "NO");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_unzip: %s\n", e.what());
    return 1;
  }
  return 0;
}
