// The updater behind the update job: finds a newer release, downloads and
// verifies its package, installs it and restarts into it. The job talks only
// to this interface, so it runs the same on the Linux updater and on a fake.
//
// Thread contract: every method blocks and is called from the blocking pool,
// one at a time except `install`, which may still run after the job stopped
// waiting for it (see `cancel`).
#pragma once

#include "updater/package.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::app::updater {

// A newer release the check found.
struct Update {
  std::string version;
  std::string url;
  std::string signature;  // base64 text of the minisign signature file
};

// Called for each piece received: its length, the announced size if any.
using ChunkHandler = std::function<void(uint64_t, std::optional<uint64_t>)>;

class ReleaseUpdater {
 public:
  virtual ~ReleaseUpdater() = default;
  // The install root when this installation is one this user cannot change
  // (a package's, under /usr or /opt): its package updates it, and this
  // updater never checks. None when the updater may update it.
  virtual std::optional<std::filesystem::path> updated_by_package() = 0;
  // None: nothing newer.
  virtual std::expected<std::optional<Update>, std::string> check() = 0;
  // The package in a file of its own, only once it verified.
  virtual std::expected<package::File, std::string> download(const Update& update,
                                                             const ChunkHandler& on_chunk) = 0;
  // Replaces the installed tree. Once `cancel` is set, the tree is left as
  // it was (or put back) and the call fails.
  virtual std::expected<void, std::string> install(const Update& update, const package::File& package,
                                                   const std::atomic<bool>& cancel) = 0;
  // Starts the installed program in place of this process; returns only
  // when that failed, with the reason.
  virtual std::string restart() = 0;
};

struct LinuxUpdaterConfig {
  std::vector<std::string> endpoints;    // release manifests, in order
  std::string public_key;                // base64 text of the minisign key file
  std::string running_version;
  std::filesystem::path install_root;    // holds bin/vexlin-remote
  std::chrono::milliseconds request_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds version_probe_timeout{std::chrono::seconds(5)};
  uint64_t max_package = uint64_t{256} << 20;
  // Where the download is written (an unnamed file); empty: the system's
  // temporary folder.
  std::filesystem::path download_dir{};
  package::Limits limits{};
  std::vector<std::string> argv;         // the arguments to restart with (argv[0] first)
};

// The platform entry this build installs.
inline constexpr std::string_view kPlatform = "linux-x86_64";

// Fails when the key does not parse.
std::expected<std::unique_ptr<ReleaseUpdater>, std::string> make_linux_updater(LinuxUpdaterConfig config);

// Reads an environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
EnvLookup process_env();

// The updater's settings for this process: the built-in manifest endpoints
// and key, the install root of the running executable and its command line.
// A test instance (VXR_DATA_DIR set) may replace them: VXR_DEMO_UPDATE_URLS
// (one or two addresses separated by ";", https or http://127.0.0.1 only),
// VXR_DEMO_UPDATE_KEY (the key text) and VXR_DEMO_INSTALL_ROOT.
LinuxUpdaterConfig linux_updater_config(std::vector<std::string> endpoints, std::string public_key,
                                        std::string running_version, const EnvLookup& env = process_env());

// Semantic-version order: negative, 0 or positive; none when either text is
// not a semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The install root of the running program: the folder above the one that
// holds the executable.
std::optional<std::filesystem::path> default_install_root();

// The original command line of this process.
std::vector<std::string> own_arguments();

// Removes the folders an earlier update left beside `root` (the previous tree
// after a restart, an extraction interrupted by a crash). Never fails.
void remove_leftovers(const std::filesystem::path& root);

}  // namespace vxr::app::updater
