// The command catalogue against the code that serves it: each domain's
// register function wires exactly the catalogue's rows of that domain (a
// command left unwired would answer "not available"; one wired the wrong
// way, call for task, is refused by the table), and the rows marked as
// answered by the page library's MockHost are the commands it answers.
#include "bridge/catalogue.h"

#include "app/tests/fake_ports.h"
#include "app/tests/fake_windows.h"
#include "bridge/dispatch.h"
#include "commands/secrets.h"
#include "commands/session.h"
#include "commands/settings.h"
#include "commands/shell.h"
#include "commands/updates.h"
#include "commands/viewer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

namespace vxr::app {
namespace {

// The names MOCK_ANSWERS of web/assets/ui/mock_host.js answers.
std::set<std::string> mock_answers() {
  std::ifstream in(std::string(VXR_SOURCE_DIR) + "/web/assets/ui/mock_host.js");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const auto start = all.find("const MOCK_ANSWERS = {");
  const auto end = all.find("\n};", start);
  if (start == std::string::npos || end == std::string::npos) return {};
  const std::string block = all.substr(start, end - start);
  std::set<std::string> names;
  const std::regex key(R"(\n  ([a-z_]+):)");
  for (std::sregex_iterator it(block.begin(), block.end(), key), last; it != last; ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

TEST(CommandCatalogue, EachDomainWiresExactlyItsRows) {
  core::asio::io_context io;
  core::runtime::BlockingPool pool(1);
  const auto updater = make_app_updater(io.get_executor(), pool, core::runtime::system_clock());
  const std::pair<Domain, std::function<void(CommandTable&)>> domains[] = {
      {Domain::Shell, [](CommandTable& t) { register_shell_commands(t); }},
      {Domain::Session, [](CommandTable& t) { register_session_commands(t, [](uint64_t) { return false; }); }},
      {Domain::Settings, [](CommandTable& t) { register_settings_commands(t); }},
      {Domain::Secrets, [](CommandTable& t) { register_secret_commands(t); }},
      {Domain::Viewer, [](CommandTable& t) { register_viewer_commands(t, nullptr); }},
      {Domain::Updates, [&](CommandTable& t) { register_update_commands(t, updater.updates); }},
  };
  for (const auto& [domain, wire] : domains) {
    CommandTable table;
    wire(table);
    for (const auto& spec : command_catalogue()) {
      SCOPED_TRACE(std::string(spec.name));
      ASSERT_NE(table.find(spec.name), nullptr);
      EXPECT_EQ(table.find(spec.name)->wired, spec.domain == domain);
    }
  }
}

TEST(CommandCatalogue, NamesAreUniqueAndTheMockHostStandsInForTheMarkedRows) {
  const auto mocked = mock_answers();
  ASSERT_FALSE(mocked.empty()) << "MOCK_ANSWERS not found in web/assets/ui/mock_host.js";
  std::set<std::string_view> seen;
  for (const auto& spec : command_catalogue()) {
    SCOPED_TRACE(std::string(spec.name));
    EXPECT_TRUE(seen.insert(spec.name).second) << "listed twice";
    EXPECT_EQ(mocked.contains(std::string(spec.name)), spec.stand_in);
  }
}

}  // namespace
}  // namespace vxr::app
