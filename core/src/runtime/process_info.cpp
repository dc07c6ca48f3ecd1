/*
 * Holds the process-wide version and data directory, each in a function-local static cell made on
 * first use. The first set wins and later ones return false; before it, the getters return
 * nullopt.
 */
#include "runtime/process_info.h"

#include <mutex>

namespace vxr::core {
namespace {

// A value that is written at most once and then only read.
template <class T>
class WriteOnce {
 public:
  bool set(T value) {
    bool won = false;
    std::call_once(once_, [&] {
      // call_once only orders writers among themselves; get() bypasses it, so this lock keeps
      // readers from seeing a half-written value.
      std::lock_guard lock(read_);
      value_ = std::move(value);
      won = true;
    });
    return won;
  }
  std::optional<T> get() const {
    std::lock_guard lock(read_);
    return value_;
  }

 private:
  std::once_flag once_;
  mutable std::mutex read_;
  std::optional<T> value_;
};

WriteOnce<std::string>& version_cell() {
  static WriteOnce<std::string> cell;
  return cell;
}

WriteOnce<std::filesystem::path>& data_dir_cell() {
  static WriteOnce<std::filesystem::path> cell;
  return cell;
}

}  // namespace

std::optional<std::string> app_version() { return version_cell().get(); }
bool set_app_version(std::string version) { return version_cell().set(std::move(version)); }

std::optional<std::filesystem::path> data_dir() { return data_dir_cell().get(); }
bool set_data_dir(std::filesystem::path dir) { return data_dir_cell().set(std::move(dir)); }

}  // namespace vxr::core
