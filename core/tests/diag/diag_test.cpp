/*
 * Builds a miniature root file system in a temporary folder, points the report's sources at it and
 * compares the resulting JSON with expected values. The fixture replaces the clock, the machine
 * type, the disk space query and external programs with lambdas over its own maps, so a test first
 * writes files and fills the maps, then calls the collector or a single platform function. The
 * last tests do without the fixture: they parse plain text, start real shell commands and take one
 * report of the machine they run on.
 */
#include "diag/diag.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>

namespace fs = std::filesystem;
namespace diag = vxr::core::diag;
using json = nlohmann::json;

namespace {

// The fixed present that ages and time stamps are measured from: a btime of 1749990000 gives an
// uptime of 10000 s.
constexpr int64_t kNow = 1'750'000'000;

// A folder laid out like / with the files the report reads.
class Fixture : public testing::Test {
 protected:
  // The lambdas look into the maps when they are called, so a test may fill space_ and commands_,
  // or replace a member of src_, at any point before it collects. The random number in the folder
  // name keeps test processes running side by side apart.
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("vxr-diag-" + std::to_string(rd()));
    fs::create_directories(root_);
    src_.root = root_;
    src_.now_unix = [] { return kNow; };
    src_.machine = [] { return std::optional<std::string>("aarch64"); };
    src_.space = [this](const std::string& mount) -> std::optional<diag::DiskSpace> {
      auto it = space_.find(mount);
      if (it == space_.end()) return std::nullopt;
      return it->second;
    };
    // Called from several threads at once (one per disk).
    src_.command = [this](const std::string& program, const std::vector<std::string>& args)
        -> std::optional<diag::CommandResult> {
      // The key is the program's full path and its arguments joined by single spaces. A test must
      // register exactly that text, otherwise the command counts as one that gave no result.
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      std::lock_guard lock(commands_mutex_);
      calls_.push_back(line);
      auto it = commands_.find(line);
      if (it == commands_.end()) return std::nullopt;
      return it->second;
    };
    src_.smartctl = {root_ / "usr/sbin/smartctl"};
  }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces any earlier content. The stream is a temporary, so the file is flushed and closed
  // when the statement ends. Writing also renews the modification time, so age has to come after
  // put.
  void put(const std::string& rel, const std::string& text) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // The target is stored as given and resolves from the link's own folder: from sys/class/block,
  // ../../devices leads to sys/devices inside the fixture, while an absolute path would lead out
  // of it.
  void link(const std::string& rel, const std::string& target) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
  }
  // Sets access and modification time; a negative secs_ago lies in the future. With the no-follow
  // flag a symbolic link takes the time itself, and its target keeps its own.
  void age(const std::string& rel, int64_t secs_ago) {
    timespec t[2];
    t[0].tv_sec = t[1].tv_sec = kNow - secs_ago;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  // The script is not run, because src_.command answers in its place. Its presence is what tells
  // an installed tool from a missing one.
  void install_smartctl() {
    put("usr/sbin/smartctl", "#!/bin/sh\n");
    fs::permissions(root_ / "usr/sbin/smartctl", fs::perms::owner_all);
  }
  std::string tool() const { return (root_ / "usr/sbin/smartctl").string(); }

  fs::path root_;
  diag::Sources src_;
  // Total and free space, keyed by the mount point after unescaping: "My Disk", not "My\040Disk".
  std::map<std::string, diag::DiskSpace> space_;
  std::mutex commands_mutex_;
  std::map<std::string, diag::CommandResult> commands_;
  std::vector<std::string> calls_;
};

}  // namespace

TEST_F(Fixture, WholeReportFromFixtureFiles) {
  // The first five counters are user, nice, system, idle and iowait. This sample has 1000 ticks,
  // 800 of them in the last two; the next has 2000 and 1500. Of the 1000 ticks between them 700
  // are idle or waiting, so usage is 300 / 1000 = 30.0 %.
  put("proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 50 0 50 350 50 0 0 0 0 0\n"
                   "cpu1 50 0 50 350 50 0 0 0 0 0\nintr 1 2 3\nbtime 1749990000\n");
  // Between the two samples: 300 of 1000 ticks busy.
  src_.cpu_pause = [this] {
    put("proc/stat", "cpu  250 50 200 1300 200 0 0 0 0 0\ncpu0 1 0 1 1 1 0 0 0 0 0\n"
                     "cpu1 1 0 1 1 1 0 0 0 0 0\nbtime 1749990000\n");
  };
  // Both processors have physical id 0 and core id 0, so they are one core with two threads. The
  // frequency 2999.874 is cut to 2999, not rounded to 3000.
  put("proc/cpuinfo",
      "processor\t: 0\nmodel name\t: Example CPU @ 3.00GHz\nphysical id\t: 0\ncore id\t\t: 0\ncpu MHz\t\t: 2999.874\n\n"
      "processor\t: 1\nmodel name\t: Example CPU @ 3.00GHz\nphysical id\t: 0\ncore id\t\t: 0\ncpu MHz\t\t: 1200.000\n\n");
  // The unit is 1024 bytes. Used memory is the total minus what is available, not minus what is
  // free: (16000000 - 6000000) * 1024 = 10240000000.
  put("proc/meminfo", "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    6000000 kB\n"
                      "SwapTotal:       2000000 kB\nSwapFree:        1500000 kB\n");
  put("proc/sys/kernel/hostname", "studio\n");
  put("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  put("proc/sys/kernel/ostype", "Linux\n");
  put("etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");

  // proc and tmpfs are marked nodev and squashfs is not, yet none of these mounts may reach the
  // disk list. /snap/core/1 even has a size in space_, so a failed space query is not what keeps
  // it out.
  put("proc/filesystems", "nodev\tsysfs\nnodev\tproc\nnodev\ttmpfs\n\text4\n\tvfat\n\tsquashfs\n");
  put("proc/self/mounts",
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "proc /proc proc rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sda1 /home ext4 rw 0 0\n"                  // same volume again: listed once
      "/dev/nvme0n1p1 /mnt/My\\040Disk vfat rw 0 0\n"  // escaped space
      "/dev/sdb1 /run/media/u/USB vfat rw 0 0\n"
      "/dev/loop0 /snap/core/1 squashfs ro 0 0\n"
      "/dev/sdc1 /gone ext4 rw 0 0\n");  // statvfs fails: left out
  space_["/"] = {500, 100};
  space_["/home"] = {500, 100};
  space_["/mnt/My Disk"] = {300, 200};
  space_["/run/media/u/USB"] = {64, 32};
  space_["/snap/core/1"] = {10, 0};
  // These properties belong to the whole disk, one folder above the partition that the class link
  // leads to. Rotational 1 gives hdd and 0 gives ssd; sdb has no such file and becomes unknown.
  // nvme0n1 has no removable file and counts as not removable.
  put("sys/devices/pci0/block/sda/queue/rotational", "1\n");
  put("sys/devices/pci0/block/sda/removable", "0\n");
  put("sys/devices/pci0/block/sda/sda1/partition", "1\n");
  link("sys/class/block/sda1", "../../devices/pci0/block/sda/sda1");
  put("sys/devices/pci1/nvme/nvme0n1/queue/rotational", "0\n");
  put("sys/devices/pci1/nvme/nvme0n1/nvme0n1p1/partition", "1\n");
  link("sys/class/block/nvme0n1p1", "../../devices/pci1/nvme/nvme0n1/nvme0n1p1");
  put("sys/devices/usb/sdb/removable", "1\n");
  put("sys/devices/usb/sdb/sdb1/partition", "1\n");
  link("sys/class/block/sdb1", "../../devices/usb/sdb/sdb1");

  // Chips come out by number, 0, 2, 10, where text order would put 10 before 2. Readings are
  // thousandths of a degree rounded to one decimal: 38049 gives 38.0 and 27850 gives 27.9. Without
  // a label file the sensor's own name, such as temp3, is used. The negative reading is left out
  // like the zero.
  put("sys/class/hwmon/hwmon0/name", "coretemp\n");
  put("sys/class/hwmon/hwmon0/temp1_input", "45250\n");  // a half: away from zero
  put("sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n");
  put("sys/class/hwmon/hwmon0/temp2_input", "0\n");  // no reading
  put("sys/class/hwmon/hwmon10/name", "nvme\n");
  put("sys/class/hwmon/hwmon10/temp1_input", "38049\n");
  put("sys/class/hwmon/hwmon2/name", "acpitz\n");
  put("sys/class/hwmon/hwmon2/temp1_input", "-5000\n");
  put("sys/class/hwmon/hwmon2/temp3_input", "27850\n");

  // Only BAT0 may be reported, although BAT-mouse sorts before it. Its full capacity is 42100000
  // of 50000000, or 84.2 %, shown as "84%".
  put("sys/class/power_supply/AC/type", "Mains\n");
  put("sys/class/power_supply/BAT-mouse/type", "Battery\n");  // a mouse's battery
  put("sys/class/power_supply/BAT-mouse/scope", "Device\n");
  put("sys/class/power_supply/BAT0/type", "Battery\n");
  put("sys/class/power_supply/BAT0/status", "Discharging\n");
  put("sys/class/power_supply/BAT0/capacity", "81\n");
  put("sys/class/power_supply/BAT0/cycle_count", "120\n");
  put("sys/class/power_supply/BAT0/energy_full", "42100000\n");
  put("sys/class/power_supply/BAT0/energy_full_design", "50000000\n");

  put("var/lib/systemd/coredump/core.gnome\\x2dshell.1000.b1.4242.1749999000000000.zst", "");
  age("var/lib/systemd/coredump/core.gnome\\x2dshell.1000.b1.4242.1749999000000000.zst", 1000);

  install_smartctl();
  // The scan line supplies both the device and its -d type, which the report command must repeat;
  // the text after # is ignored.
  commands_[tool() + " --scan"] = {0, "/dev/sda -d sat # /dev/sda [SAT], ATA device\n"};
  commands_[tool() + " -H -i -d sat /dev/sda"] = {
      0, "Device Model:     Example SSD 1TB\nSMART overall-health self-assessment test result: PASSED\n"};

  json expected = json::parse(R"js({
    "battery": {"charging": false, "condition": null, "cycles": 120, "max_capacity": "84%", "percent": 81},
    "cpu": {"brand": "Example CPU @ 3.00GHz", "cores": 1, "freq_mhz": 2999, "threads": 2, "usage_pct": 30.0},
    "disks": [
      {"free": 100, "fs": "ext4", "kind": "hdd", "mount": "/", "name": "/dev/sda1", "removable": false, "total": 500},
      {"free": 200, "fs": "vfat", "kind": "ssd", "mount": "/mnt/My Disk", "name": "/dev/nvme0n1p1", "removable": false, "total": 300},
      {"free": 32, "fs": "vfat", "kind": "unknown", "mount": "/run/media/u/USB", "name": "/dev/sdb1", "removable": true, "total": 64}
    ],
    "errors": [{"kind": "crash", "msg": "core.gnome\\x2dshell.1000.b1.4242.1749999000000000.zst", "source": "gnome-shell", "ts": 1749999000}],
    "memory": {"swap_total": 2048000000, "swap_used": 512000000, "total": 16384000000, "used": 10240000000},
    "os": {"arch": "aarch64", "family": "linux", "host": "studio", "kernel": "6.1.0-18-amd64", "name": "Linux", "version": "Debian GNU/Linux 12 (bookworm)"},
    "smart": [{"device": "/dev/sda", "model": "Example SSD 1TB", "status": "PASSED"}],
    "temps": [{"c": 45.3, "label": "coretemp Package id 0"}, {"c": 27.9, "label": "acpitz temp3"}, {"c": 38.0, "label": "nvme temp1"}],
    "ts": 1750000000,
    "uptime_s": 10000,
    "v": 1
  })js");
  json report = diag::collect(src_);
  EXPECT_EQ(report, expected) << report.dump(2);
  // Keys of every object in ascending byte order, compact.
  EXPECT_EQ(report.dump().substr(0, 24), R"({"battery":{"charging":f)");
}

// Lists stay empty arrays, most single values become null, and memory sizes and the thread count
// become 0. A missing machine type falls back to x86_64. A missing btime counts as 0, so the
// uptime equals kNow.
TEST_F(Fixture, AnEmptyMachineStillGivesTheWholeShape) {
  src_.machine = [] { return std::optional<std::string>(); };
  json r = diag::collect(src_);
  json expected = json::parse(R"js({
    "battery": null,
    "cpu": {"brand": null, "cores": null, "freq_mhz": null, "threads": 0, "usage_pct": null},
    "disks": [], "errors": [],
    "memory": {"swap_total": 0, "swap_used": 0, "total": 0, "used": 0},
    "os": {"arch": "x86_64", "family": "linux", "host": null, "kernel": null, "name": "Linux", "version": null},
    "smart": [], "temps": [], "ts": 1750000000, "uptime_s": 1750000000, "v": 1
  })js");
  EXPECT_EQ(r, expected) << r.dump(2);
}

// Bad bytes are treated differently by field: the name becomes null, while the host keeps its
// readable part and gets U+FFFD (ef bf bd) for the broken sequence.
TEST_F(Fixture, SystemTextsThatAreNotUtf8) {
  put("proc/sys/kernel/ostype", "Lin\xffux\n");
  put("proc/sys/kernel/hostname", "h\xc3\n");
  put("etc/os-release", "VERSION_ID=12\n");  // no PRETTY_NAME: the version alone
  json os = diag::collect(src_)["os"];
  EXPECT_TRUE(os["name"].is_null());
  EXPECT_EQ(os["host"], "h\xef\xbf\xbd");
  EXPECT_EQ(os["version"], "12");
}

// Records from the three folders are merged by modification time, newest first: kNow + 3600, then
// 10 s, 20 s and 604800 s before kNow.
TEST_F(Fixture, CrashRecordsOfTheLastWeek) {
  const std::string cd = "var/lib/systemd/coredump/";
  struct Case {
    std::string path;
    int64_t secs_ago;
    bool dir = false;
  } files[] = {
      {cd + "core.a.1000.b.1.1.zst", 604800},        // exactly 7 days: listed
      {cd + "core.b.1000.b.1.1.zst", 604801},        // one second older: not
      {cd + "core.future.1000.b.1.1.zst", -3600},    // in the future: counts as now
      {cd + "notes.txt", 10},                        // no core dump
      {cd + "core.dir", 10, true},                   // a folder, not a record
      {"var/lib/systemd/pstore/1749999990", 10, true},
      {"var/crash/202506150930", 20, true},
      {"var/crash/kexec_cmd", 20},
  };
  for (const auto& f : files) {
    if (f.dir) {
      fs::create_directories(root_ / f.path);
    } else {
      put(f.path, "");
    }
    // Has to be the last step, since creating the entry has just set its time to the real present.
    age(f.path, f.secs_ago);
  }
  link(cd + "core.link.1000.b.1.1.zst", "core.a.1000.b.1.1.zst");  // links are not followed
  // At 5 s old the link would come second in the list if it were taken for a record.
  age(cd + "core.link.1000.b.1.1.zst", 5);

  json errors = diag::platform::recent_errors(src_);
  std::vector<std::string> got;
  for (const auto& e : errors) got.push_back(e["kind"].get<std::string>() + " " + e["source"].get<std::string>() + " " + e["msg"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "crash future core.future.1000.b.1.1.zst",
                     "kernel_panic kernel 1749999990",
                     "kernel_panic kernel 202506150930",
                     "crash a core.a.1000.b.1.1.zst",
                 }));
  EXPECT_EQ(errors[0]["ts"], kNow + 3600);
  EXPECT_EQ(errors[3]["ts"], kNow - 604800);
}

// Escapes are decoded to bytes first and UTF-8 is repaired afterwards, so \xc3\xa9 becomes one
// valid letter while a lone \xff ends as U+FFFD. A cut-off or malformed escape stays as written.
TEST_F(Fixture, CoreDumpProgramNamesAreUnescaped) {
  struct Case {
    std::string comm;  // the second field of the file name
    std::string source;
  } cases[] = {
      {"gnome\\x2dshell", "gnome-shell"},
      {"a\\x2D\\x2db", "a--b"},               // either case of hex digit
      {"x\\x2", "x\\x2"},                     // too short at the end
      {"x\\xg1y", "x\\xg1y"},                 // no hex digit
      {"x\\x+1y", "x\\x+1y"},                 // a sign is no digit
      {"x\\x\xff\xfey", "x\\x\xef\xbf\xbd\xef\xbf\xbdy"},  // raw bytes >= 0x80 after the escape
      {"x\\xc3\\xa9", "x\xc3\xa9"},          // escaped UTF-8 comes back whole
      {"x\\xff", "x\xef\xbf\xbd"},            // an escaped byte that is no UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comm);
    // Removes the previous case's record, so that exactly one is found below.
    fs::remove_all(root_ / "var");
    const std::string p = "var/lib/systemd/coredump/core." + c.comm + ".1000.b.1.1.zst";
    put(p, "");
    age(p, 10);
    json errors = diag::platform::recent_errors(src_);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["source"], c.source);
  }
}

// p0 is 100 s old and p24 is 124 s old, so the cut to 20 drops p20 to p24.
TEST_F(Fixture, AtMostTwentyCrashRecordsNewestFirst) {
  for (int i = 0; i < 25; ++i) {
    std::string p = "var/lib/systemd/coredump/core.p" + std::to_string(i) + ".0.b.1.1";
    put(p, "");
    age(p, 100 + i);
  }
  json errors = diag::platform::recent_errors(src_);
  ASSERT_EQ(errors.size(), 20u);
  EXPECT_EQ(errors.front()["source"], "p0");
  EXPECT_EQ(errors.back()["source"], "p19");
}

// Without an entry of type Battery the result is null; with one, the object has its five keys and
// unreadable values are null. Capacity can come from the charge files as well: 4000000 of 5000000
// is 80%. A design value of 0 cannot be divided by and gives null.
TEST_F(Fixture, BatteryReadings) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    json expected;
  } cases[] = {
      {"no power supply", {}, nullptr},
      {"mains only", {{"AC/type", "Mains"}}, nullptr},
      {"charging, charge-based capacity",
       {{"BAT1/type", "Battery"}, {"BAT1/status", "Charging"}, {"BAT1/health", "Good"},
        {"BAT1/charge_full", "4000000"}, {"BAT1/charge_full_design", "5000000"}},
       json::parse(R"({"charging": true, "condition": "Good", "cycles": null, "max_capacity": "80%", "percent": null})")},
      {"full is not charging", {{"BAT1/type", "Battery"}, {"BAT1/status", "Full"}, {"BAT1/capacity", "100"}},
       json::parse(R"({"charging": false, "condition": null, "cycles": null, "max_capacity": null, "percent": 100})")},
      {"nothing readable", {{"BAT1/type", "Battery"}, {"BAT1/energy_full_design", "0"}, {"BAT1/energy_full", "5"}},
       json::parse(R"({"charging": null, "condition": null, "cycles": null, "max_capacity": null, "percent": null})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "sys");
    for (const auto& [rel, text] : c.files) put("sys/class/power_supply/" + rel, text + "\n");
    EXPECT_EQ(diag::platform::battery(src_), c.expected);
  }
}

// A disk without a verdict in its report is left out, but one whose report failed is listed as
// unavailable. The exit status is read by bits: 8 is 1 << 3 and keeps the verdict, while 2 is 1 <<
// 1 and discards even the model named in the output.
TEST_F(Fixture, SmartVerdicts) {
  const std::string ata = "Device Model: Disk A\nSMART overall-health self-assessment test result: PASSED\n";
  struct Case {
    const char* name;
    bool installed;
    std::optional<diag::CommandResult> scan;
    std::optional<diag::CommandResult> report;
    json expected;
  } cases[] = {
      {"not installed", false, diag::CommandResult{0, "/dev/sda -d sat\n"}, diag::CommandResult{0, ata}, json::array()},
      {"scan fails", true, std::nullopt, diag::CommandResult{0, ata}, json::array()},
      {"passed", true, diag::CommandResult{0, "/dev/sda -d sat # x\n"}, diag::CommandResult{0, ata},
       json::parse(R"([{"device": "/dev/sda", "model": "Disk A", "status": "PASSED"}])")},
      // Bit 3 of the exit status: the disk is failing, which is what to show.
      {"failing disk", true, diag::CommandResult{0, "/dev/sda -d sat\n"},
       diag::CommandResult{8, "SMART overall-health self-assessment test result: FAILED!\n"},
       json::parse(R"([{"device": "/dev/sda", "model": null, "status": "FAILED!"}])")},
      // Bit 1: the device could not be opened (not root): the disk is named,
      // and that it could not be checked.
      {"no access", true, diag::CommandResult{0, "/dev/sda -d sat\n"}, diag::CommandResult{2, ata},
       json::parse(R"([{"device": "/dev/sda", "model": null, "status": "unavailable"}])")},
      // The report did not come (killed at the limit, failed to start).
      {"no report", true, diag::CommandResult{0, "/dev/sda -d sat\n"}, std::nullopt,
       json::parse(R"([{"device": "/dev/sda", "model": null, "status": "unavailable"}])")},
      {"no SMART on it", true, diag::CommandResult{0, "/dev/sda -d sat\n"},
       diag::CommandResult{0, "Device Model: QEMU HARDDISK\nSMART support is: Unavailable\n"}, json::array()},
      {"empty status", true, diag::CommandResult{0, "/dev/sda -d sat\n"},
       diag::CommandResult{0, "SMART Health Status:   \n"}, json::array()},
      {"SCSI wording", true, diag::CommandResult{0, "/dev/sda -d sat\n"},
       diag::CommandResult{0, "Product: ST4000\nSMART Health Status: OK\n"},
       json::parse(R"([{"device": "/dev/sda", "model": "ST4000", "status": "OK"}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "usr");
    if (c.installed) install_smartctl();
    commands_.clear();
    if (c.scan) commands_[tool() + " --scan"] = *c.scan;
    if (c.report) commands_[tool() + " -H -i -d sat /dev/sda"] = *c.report;
    EXPECT_EQ(diag::platform::smart(src_), c.expected);
  }
}

// Each disk's report may take up to the command limit; they run at once, so
// the whole list takes one limit, not one per disk. Every report here waits
// until all of them have started.
TEST_F(Fixture, SmartReportsOfAllDisksRunAtOnce) {
  install_smartctl();
  constexpr int kDisks = 4;
  std::string scan;
  for (int i = 0; i < kDisks; ++i) scan += "/dev/sd" + std::string(1, char('a' + i)) + " -d sat\n";
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  bool all_at_once = true;
  src_.command = [&](const std::string&, const std::vector<std::string>& args)
      -> std::optional<diag::CommandResult> {
    // The scan comes before there are any disks to wait for, so it answers at once and is not
    // counted.
    if (args == std::vector<std::string>{"--scan"}) return diag::CommandResult{0, scan};
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    // After one timeout the remaining calls give up immediately, so a sequential run fails after
    // about 20 s instead of 80 s.
    if (!all_at_once) return std::nullopt;
    // The limit only stops a hang of reports run one after the other.
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == kDisks; })) {
      all_at_once = false;
      return std::nullopt;
    }
    // The last argument is the device path. Returned as the model, it shows that each report
    // landed in its own disk's entry.
    return diag::CommandResult{0, "Device Model: " + args.back() + "\nSMART Health Status: OK\n"};
  };
  json smart = diag::platform::smart(src_);
  EXPECT_TRUE(all_at_once);
  ASSERT_EQ(smart.size(), size_t(kDisks));
  for (int i = 0; i < kDisks; ++i) {
    const std::string dev = "/dev/sd" + std::string(1, char('a' + i));
    EXPECT_EQ(smart[i], json({{"device", dev}, {"model", dev}, {"status", "OK"}}));  // scan order kept
  }
}

// A key must match whole and in the same case, and only the first colon splits the line, so the
// URL keeps its others. A key with nothing after it gives an empty string, a missing key no value.
TEST(LineValue, FirstMatchingKeyTrimmed) {
  const std::string text = "Name: first\n  Model Number :  Disk X  \nno colon here\nName: second\nEmpty:\nURL: http://a:b\n";
  struct Case {
    const char* key;
    std::optional<std::string> expected;
  } cases[] = {{"Name", "first"}, {"Model Number", "Disk X"}, {"Empty", ""}, {"URL", "http://a:b"},
               {"no colon here", std::nullopt}, {"Missing", std::nullopt}, {"name", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(diag::platform::line_value(text, c.key), c.expected);
  }
}

// A program that ends by itself gives its status and output, even when it fails. One that cannot
// be started, dies from a signal or reaches the limit gives no result.
TEST(RunCommand, StatusOutputAndLimits) {
  auto sh = [](const std::string& script, std::chrono::nanoseconds limit = diag::kCommandLimit,
               const vxr::core::runtime::Clock& clock = *vxr::core::runtime::system_clock()) {
    return diag::run_command("/bin/sh", {"-c", script}, limit, clock);
  };
  auto ok = sh("echo hello; echo err >&2");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->exit_status, 0);
  EXPECT_EQ(ok->out, "hello\n");  // standard error is discarded
  auto failed = sh("printf partial; exit 3");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_status, 3);
  EXPECT_EQ(failed->out, "partial");
  // These two bytes are not valid UTF-8: the output comes back empty, but there is still a result.
  auto binary = sh("printf '\\377\\376'");
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->out, "");
  // cat stops only at the end of its input, so this would hang until the limit if standard input
  // stayed open.
  auto stdin_empty = sh("cat");
  ASSERT_TRUE(stdin_empty);
  EXPECT_EQ(stdin_empty->out, "");

  EXPECT_FALSE(sh("kill -9 $$"));
  EXPECT_FALSE(diag::run_command("sh", {"-c", "echo found on PATH"}));
  EXPECT_FALSE(diag::run_command("/no/such/program", {}));

  // A program that never ends is killed at the limit (10 s in 0.5 s) and the
  // report goes on, even though its child still holds the pipe open.
  vxr::core::runtime::ScaledClock fast(20.0);
  auto start = std::chrono::steady_clock::now();
  // exec turns the shell itself into the 30 s sleep, while the 2 s sleep is the child sharing its
  // output. The 5 s bound lies below both the long sleep and the unscaled 10 s limit.
  EXPECT_FALSE(sh("sleep 2 & exec sleep 30", diag::kCommandLimit, fast));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // run hands back the output alone, and only for exit status 0.
  EXPECT_EQ(diag::run("/bin/sh", {"-c", "echo x"}), "x\n");
  EXPECT_EQ(diag::run("/bin/sh", {"-c", "echo x; exit 1"}), std::nullopt);
}

// Reads the real machine, so it checks just the shape and a few facts that hold on any running
// Linux system. Parts such as battery may be null, but their keys must be there.
TEST(DiagSystem, ReportOfThisMachineHasEveryKey) {
  json r = diag::report();
  for (const char* key : {"battery", "cpu", "disks", "errors", "memory", "os", "smart", "temps", "ts", "uptime_s", "v"}) {
    EXPECT_TRUE(r.contains(key)) << key;
  }
  EXPECT_EQ(r["v"], 1);
  EXPECT_EQ(r["os"]["family"], "linux");
  EXPECT_GT(r["memory"]["total"].get<uint64_t>(), 0u);
  EXPECT_GT(r["cpu"]["threads"].get<uint64_t>(), 0u);
  EXPECT_TRUE(r["disks"].is_array());
}
