// A private data directory and environment for the settings tests: HOME,
// XDG_CONFIG_HOME and VXR_DATA_DIR are set per test and restored after it.
#pragma once

#include "temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vxr::test {

// Sets or clears environment variables, restoring them on destruction.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  // Puts back each variable touched: the old value where there was one, otherwise the variable is
  // removed again.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, std::optional<std::string> value) {
    // Only the first change of a name records the old value. A table test that sets HOME once per
    // row would otherwise restore the previous row's value instead of the original.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// `tmp_` is declared before `env_`, so the environment is restored first and the directory is
// destroyed after it.
class SettingsTest : public testing::Test {
 protected:
  SettingsTest() {
    env_.set("HOME", (tmp_ / "home").string());
    // Cleared so that a value from the developer's own session cannot decide where files go.
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    env_.set("VXR_DATA_DIR", data_dir().string());
  }
  std::filesystem::path data_dir() const { return tmp_ / "data"; }
  std::filesystem::path config_file() const { return data_dir() / "config.json"; }
  std::filesystem::path identity_file() const { return data_dir() / "identity.json"; }
  void put(const std::filesystem::path& p, const std::string& text) const {
    std::filesystem::create_directories(p.parent_path());
    // `write` is given a path relative to the temporary directory, so `p` has to lie inside it.
    tmp_.write(std::filesystem::relative(p, tmp_.path()), text);
  }
  static std::timespec mtime(const std::filesystem::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mtim;
  }

  TempDir tmp_;
  EnvGuard env_;
};

}  // namespace vxr::test
