// Mounted file systems from /proc/self/mounts, statvfs and /sys/class/block.
#include "diag/system.h"
#include "diag/readers.h"

#include <set>
#include <tuple>

namespace vxr::core::diag::detail {
namespace {

using json = nlohmann::json;

struct Mount {
  std::string device, mount, fs;
};

// /proc/mounts writes space, tab, newline and backslash as \ooo.
std::string unescape_octal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash that is not followed by three octal digits is copied as it stands; the length
    // test keeps the look-ahead inside the string.
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto o = [&](size_t k) { return s[i + k] >= '0' && s[i + k] <= '7'; };
      if (o(1) && o(2) && o(3)) {
        // "\040" gives (0 << 6) | (4 << 3) | 0 = 32, a space. Adding 3 here and 1 in the loop
        // header steps over all four characters.
        out += char(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<Mount> mounts(const std::filesystem::path& root) {
  auto text = read_text(under(root, "/proc/self/mounts"));
  if (!text) text = read_text(under(root, "/proc/mounts"));
  std::vector<Mount> out;
  if (!text) return out;
  for (auto line : split_lines(*text)) {
    std::vector<std::string_view> f;
    // Only the first three fields are needed. The line is split before unescaping, because a space
    // inside a mount point is still written as \040 here and would otherwise cut the path in two.
    for (size_t at = 0; at < line.size() && f.size() < 3;) {
      size_t e = line.find(' ', at);
      f.push_back(line.substr(at, e == std::string_view::npos ? std::string_view::npos : e - at));
      if (e == std::string_view::npos) break;
      at = e + 1;
    }
    if (f.size() < 3) continue;
    out.push_back({unescape_octal(f[0]), unescape_octal(f[1]), std::string(f[2])});
  }
  return out;
}

// File systems without a block device behind them (proc, tmpfs, overlay…),
// as /proc/filesystems marks them; a fixed list when it cannot be read.
std::set<std::string> virtual_filesystems(const std::filesystem::path& root) {
  std::set<std::string> out;
  if (auto text = read_text(under(root, "/proc/filesystems"))) {
    for (auto line : split_lines(*text)) {
      // A marked line reads "nodev", a tab and the name, so trimming the rest leaves the bare
      // name. Lines without the mark belong to block-backed file systems and are passed over.
      if (line.substr(0, 5) == "nodev") out.emplace(trim(line.substr(5)));
    }
  } else {
    out = {"rootfs", "sysfs", "proc", "devtmpfs", "devpts", "tmpfs", "cgroup", "cgroup2",
           "pstore", "securityfs", "debugfs", "tracefs", "mqueue", "hugetlbfs", "autofs",
           "fusectl", "configfs", "bpf", "overlay", "nsfs", "binfmt_misc", "efivarfs"};
  }
  // Read-only images of snap packages are block-backed but no disks of the user.
  out.insert("squashfs");
  return out;
}

// Matches whole path components: "/dev" and "/dev/shm" are below "/dev", "/devices" is not.
// /run/media has to be tested first, since the "/run" rule would otherwise hide the media mounted
// there.
bool system_folder(std::string_view mount) {
  auto below = [&](std::string_view top) {
    return mount == top || (mount.size() > top.size() && mount.substr(0, top.size()) == top &&
                            mount[top.size()] == '/');
  };
  if (below("/run/media")) return false;
  return below("/proc") || below("/sys") || below("/dev") || below("/run");
}

struct BlockFacts {
  std::string kind = "unknown";
  bool removable = false;
};

// The whole disk behind a device node: rotational → "hdd", else "ssd".
BlockFacts block_facts(const std::filesystem::path& root, const std::string& device) {
  BlockFacts facts;
  // A source that is no device node, such as a network share, stays "unknown" and not removable.
  if (device.rfind("/dev/", 0) != 0) return facts;
  std::error_code ec;
  // Resolves links such as those in /dev/mapper to the real node, whose name is the one sysfs
  // uses. When the node cannot be resolved, the last part of the given name is tried instead.
  auto node = std::filesystem::canonical(under(root, device), ec);
  std::string base = ec ? std::filesystem::path(device).filename().string() : node.filename().string();
  // The entry in /sys/class/block is a link; it must be resolved first, because only in the real
  // device tree is the parent of a partition its disk.
  auto entry = std::filesystem::canonical(under(root, "/sys/class/block") / base, ec);
  if (ec) return facts;
  // A partition has a "partition" file and no queue folder of its own, so .../sda/sda1 leads to
  // .../sda, where the facts are read.
  auto disk = std::filesystem::exists(entry / "partition", ec) ? entry.parent_path() : entry;
  if (auto rot = read_value(disk / "queue" / "rotational")) {
    if (*rot == "1") facts.kind = "hdd";
    if (*rot == "0") facts.kind = "ssd";
  }
  // A missing file gives none, which compares unequal to "1" and so counts as not removable.
  facts.removable = read_value(disk / "removable") == "1";
  return facts;
}

}  // namespace

json disks_array(const Sources& src) {
  json out = json::array();
  if (!src.space) return out;
  const auto virtual_fs = virtual_filesystems(src.root);
  // Device name and both sizes form the key, so entries that share a name but differ in size are
  // all kept. Of equal entries the first in mount table order is reported.
  std::set<std::tuple<std::string, uint64_t, uint64_t>> seen;
  for (const auto& m : mounts(src.root)) {
    if (virtual_fs.count(m.fs) || system_folder(m.mount)) continue;
    auto space = src.space(m.mount);
    if (!space) continue;
    std::string name = lossy_utf8(m.device);
    // The same volume seen through several mount points is listed once.
    if (!seen.emplace(name, space->total, space->free).second) continue;
    // Takes the raw device name, not `name`: the lossy conversion may have replaced bytes, and the
    // path would then no longer lead to the node.
    auto facts = block_facts(src.root, m.device);
    json d = json::object();
    d["free"] = space->free;
    d["fs"] = lossy_utf8(m.fs);
    d["kind"] = facts.kind;
    d["mount"] = lossy_utf8(m.mount);
    d["name"] = name;
    d["removable"] = facts.removable;
    d["total"] = space->total;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace vxr::core::diag::detail
