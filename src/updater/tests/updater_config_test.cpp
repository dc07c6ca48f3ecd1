/*
 * Checks which updater settings the environment may replace, by running linux_updater_config over
 * a table of cases. Each case supplies its own variables through a lookup function, so the
 * overrides under test never have to be set in the real process environment. The resulting
 * endpoints, key and install root are then compared with that row's expectations.
 */
#include "updater/release.h"

#include <gtest/gtest.h>

#include <map>

namespace vxr::app::updater {
namespace {

TEST(UpdaterConfig, TestOverridesOnlyForTestInstances) {
  const std::vector<std::string> built_in = {"https://a.example/download/latest.json",
                                             "https://b.example/remote/download/latest.json"};
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> endpoints;
    std::string key;
    std::optional<std::string> root;  // none: the running program's
  };
  const std::vector<Case> cases = {
      {"no overrides", {{"VXR_DATA_DIR", "/d"}}, built_in, "KEY", std::nullopt},
      {"ignored without a data dir",
       {{"VXR_DEMO_UPDATE_URLS", "http://127.0.0.1:1/a"}, {"VXR_DEMO_UPDATE_KEY", "X"}, {"VXR_DEMO_INSTALL_ROOT", "/r"}},
       built_in, "KEY", std::nullopt},
      {"all three",
       {{"VXR_DATA_DIR", ""},
        {"VXR_DEMO_UPDATE_URLS", "http://127.0.0.1:5/a;http://127.0.0.1:6/b"},
        {"VXR_DEMO_UPDATE_KEY", "OTHER"},
        {"VXR_DEMO_INSTALL_ROOT", "/opt/x"}},
       {"http://127.0.0.1:5/a", "http://127.0.0.1:6/b"}, "OTHER", "/opt/x"},
      {"plain http elsewhere is dropped",
       {{"VXR_DATA_DIR", "/d"}, {"VXR_DEMO_UPDATE_URLS", "http://evil.example/a;https://c.example/m"}},
       {"https://c.example/m"}, "KEY", std::nullopt},
      {"nothing usable keeps the built-in ones",
       {{"VXR_DATA_DIR", "/d"}, {"VXR_DEMO_UPDATE_URLS", "ftp://x;"}}, built_in, "KEY", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent variable gives nullopt, a present one its stored value, so the two stay
    // distinguishable.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    auto cfg = linux_updater_config(built_in, "KEY", "0.1.12", env);
    EXPECT_EQ(cfg.endpoints, c.endpoints);
    EXPECT_EQ(cfg.public_key, c.key);
    EXPECT_EQ(cfg.running_version, "0.1.12");
    // Only rows without a root evaluate default_install_root(), which must then hold a value.
    EXPECT_EQ(cfg.install_root, c.root ? std::filesystem::path(*c.root) : *default_install_root());
    EXPECT_FALSE(cfg.argv.empty());
  }
}

}  // namespace
}  // namespace vxr::app::updater
