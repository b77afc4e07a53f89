#include "zanko/orsa/utils/Unzipper.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/TestSupport.h"
#include "support/ZipBuilder.h"

namespace {

using zanko::orsa::utils::Unzipper;

TEST(UnzipperExplore, Encrypted) {
  orsa_test::TempDir dir;
  orsa_test::LogCapture log;
  orsa_test::ZipBuilder::Options o;
  o.password = "secret";
  orsa_test::ZipBuilder(dir.File("e.zip")).Add("a.txt", std::string(1000, 'x'), o).Close();
  o.deflate = false;
  orsa_test::ZipBuilder(dir.File("s.zip")).Add("a.txt", std::string(1000, 'x'), o).Close();
  for (const char* z : {"e.zip", "s.zip"}) {
    std::map<std::string, bool> items;
    bool r = Unzipper::Unzip(items, dir.File(z), dir.File(std::string("out-") + z), false);
    std::string content = orsa_test::ReadFile(dir.File(std::string("out-") + z + "/a.txt"));
    printf("%s: %d items=%zu size=%zu first=%d\n", z, r, items.size(), content.size(), content.empty() ? -1 : (unsigned char)content[0]);
  }
  for (auto& l : log.Lines()) printf("LOG %s\n", l.c_str());
}

}  // namespace
