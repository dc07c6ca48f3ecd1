#include "app/startup.h"

#include "app/product.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vxr::app {
namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StartLine, Table) {
  struct Case {
    std::string previous;
    bool background;
    std::string line;
  } cases[] = {
      {"", false, "start 0.1.12"},
      {"", true, "start 0.1.12 (w tle)"},
      {"0.1.12", true, "start 0.1.12 (w tle)"},
      {"0.1.12\n", false, "start 0.1.12"},
      {"0.1.11\n", false, "start 0.1.12 - po aktualizacji z 0.1.11"},
      {"  0.1.11 \r\n", true, "start 0.1.12 (w tle) - po aktualizacji z 0.1.11"},
      {"\n", false, "start 0.1.12 - po aktualizacji z "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.previous);
    EXPECT_EQ(start_line("0.1.12", c.previous, c.background), c.line);
  }
}

TEST(RecordStart, WritesTheUpdateLogAndTheVersion) {
  test::TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  { std::ofstream(data / "last_version") << "0.1.11\n"; }
  record_start(data, dir.path() / "cfg", false, 1700000000);
  EXPECT_EQ(read(data / "last_version"), std::string(kAppVersion));
  record_start(data, dir.path() / "cfg", true, 1700000001);
  EXPECT_EQ(read(dir.path() / "cfg/logs/update.log"),
            "1700000000 v0.1.12 start 0.1.12 - po aktualizacji z 0.1.11\n"
            "1700000001 v0.1.12 start 0.1.12 (w tle)\n");
}

}  // namespace
}  // namespace vxr::app
