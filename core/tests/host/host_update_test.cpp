/*
 * Drives the host through HostHarness and checks what it keeps for viewers across an update and in
 * its list of remembered computers. PrepareUpdate turns attended sessions and unexpired grants
 * into a JSON file, and RestoreAfterUpdate reads that file back into grants that let a viewer in
 * without a new question. TrustStore is tested alone on files in a temporary folder, then through
 * the host's commands. Tests send commands and notes in, then read events, byes and session
 * commands out. Time is moved by advancing the harness clock, and earlier output is read off
 * first, so that an exact comparison sees just the step under test.
 */
#include "host/state.h"

#include "fs/private_file.h"
#include "host/grace.h"
#include "host/trust.h"
#include "host_harness.h"
#include "log_capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace vxr::core::host {
namespace {

using namespace std::chrono_literals;
using test::HostHarness;
namespace sc = session::cmd;

using test::kAll;
using test::kAttended;
// The exact text that kAttended takes in the hand-over file. It is compared byte for byte, so the
// member order matters, and it must change together with kAttended: another test reads it back and
// expects kAttended.
constexpr char kAttendedJson[] =
    R"({"input":true,"clipboard":true,"files":true,"files_from_host":true,"audio":false,"restart":false,"diag":false,"recording":false})";

// Connects a viewer the host has to ask about and accepts it. The key is derived from the ID, so a
// second session of the same viewer brings the same key and can use its grant.
void active(HostHarness& h, const std::string& session, const std::string& from_id) {
  h.connect(session, from_id, "K-" + from_id);
  h.command(cmd::Accept{session, kAttended});
}

// Names in `dir` that are temporary files of the private writer.
std::vector<std::string> temporaries_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (vxr::fs::parse_temp_name(e.path().filename().native())) out.push_back(e.path().filename());
  }
  return out;
}

// Flattens the end events to "session:reason", in the order they were sent. Tests that end several
// sessions sort the result, so they do not depend on the order in which the host walks its
// sessions.
std::vector<std::string> ended(const std::vector<HostEvent>& events) {
  std::vector<std::string> out;
  for (auto& e : HostHarness::of<event::SessionEnded>(events))
    out.push_back(e.session + ":" + e.reason);
  return out;
}

TEST(HostUpdate, HandOverWritesGrantsEndsActiveSessionsAndSaysByeLater) {
  test::TempDir dir;
  HostHarness h;
  const uint64_t now_s = static_cast<uint64_t>(h.clock->unix_secs());
  // A viewer that left 100 s ago (20 s left) and one that left 119.5 s ago (0 whole s left).
  active(h, "old", "300");
  active(h, "older", "400");
  h.note(session::note::Closed{"older", "closed"});
  h.clock->advance(19'500ms);
  h.note(session::note::Closed{"old", "closed"});
  h.clock->advance(100s);
  // Live now: an attended session (whose viewer also has a grant), an invited one, an asked one.
  h.command(cmd::AddInvite{LocalInvite{"i", kAll, std::nullopt, std::nullopt, false}});
  h.connect("inv", "200", "K-200", R"("via_invite":{"invite_id":"i","require_accept":false})");
  active(h, "att0", "100");
  h.note(session::note::Closed{"att0", "closed"});
  active(h, "att", "100");
  h.connect("ask", "500", "K-500");
  // Reading the queues here drops the ends and byes of the sessions closed during the setup;
  // otherwise "old:closed" and the like would turn up in the exact lists below.
  h.events();
  h.byes();

  auto [done, wait] = runtime::make_reply<Done>();
  const auto path = dir / "update-grace.json";
  h.command(cmd::PrepareUpdate{path, std::move(done)});

  // The hand-over happens 19.5 + 100 = 119.5 s after the start, which is 119 in whole seconds.
  // Viewer 100 is live and gets a fresh 120 s, in one entry although it had an earlier session
  // too. Viewer 300 left 100 s ago and keeps its last 20 s. Viewer 400 has half a second left,
  // which rounds down to 0, so it is left out, and the invited viewer 200 gets no entry.
  const std::string want = "[{\"from_id\":\"100\",\"perm\":" + std::string(kAttendedJson) +
                           ",\"until\":" + std::to_string(now_s + 119 + 120) +
                           ",\"key\":\"K-100\"},{\"from_id\":\"300\",\"perm\":" + kAttendedJson +
                           ",\"until\":" + std::to_string(now_s + 119 + 20) +
                           ",\"key\":\"K-300\"}]";
  EXPECT_EQ(test::read_file(path), want);
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(test::logged("aktualizacja: zapisano 2 wpisow ponownego polaczenia"));

  // The host reports the ends at once, while the byes wait for the clock. The session still being
  // asked about is neither ended nor told of the update.
  auto events = ended(h.events());
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"att:updating", "inv:updating"}));
  EXPECT_TRUE(h.host->sessions().contains("ask"));
  EXPECT_FALSE(h.host->sessions().contains("att"));
  // The session is sent Updating in place of Close, so a handed-over viewer can be told apart from
  // one whose session was simply ended.
  EXPECT_EQ(HostHarness::of<sc::Updating>(h.cmds("att")).size(), 1u);
  EXPECT_TRUE(HostHarness::of<sc::Close>(h.cmds("att")).empty());
  EXPECT_TRUE(HostHarness::of<sc::Updating>(h.cmds("ask")).empty());

  // Byes 300 ms later, the answer 200 ms after them.
  h.clock->advance(299ms);
  h.settle();
  EXPECT_TRUE(h.byes().empty());
  h.clock->advance(1ms);
  h.settle();
  auto byes = h.byes();
  std::sort(byes.begin(), byes.end());
  EXPECT_EQ(byes, (std::vector<std::string>{"att:updating", "inv:updating"}));
  // The reply marks the point where the byes have had time to go out: 300 ms to the byes plus 200
  // ms more. Each limit is checked 1 ms before it and exactly on it.
  EXPECT_FALSE(wait.try_get());
  h.clock->advance(199ms);
  h.settle();
  EXPECT_FALSE(wait.try_get());
  h.clock->advance(1ms);
  h.settle();
  EXPECT_TRUE(wait.try_get());

  // A late "closed" of a handed-over session finds nothing.
  h.note(session::note::Closed{"att", "closed"});
  EXPECT_TRUE(h.events().empty());
}

// With no session and no grant the file is still written, as an empty list, and the reply still
// comes after the full 500 ms.
TEST(HostUpdate, EmptyHandOverWritesAnEmptyList) {
  test::TempDir dir;
  HostHarness h;
  auto [done, wait] = runtime::make_reply<Done>();
  h.command(cmd::PrepareUpdate{dir / "g.json", std::move(done)});
  EXPECT_EQ(test::read_file(dir / "g.json"), "[]");
  h.clock->advance(500ms);
  h.settle();
  EXPECT_TRUE(wait.try_get());
}

TEST(HostUpdate, UnwritableFileStillEndsSessionsAndCompletes) {
  test::TempDir dir;
  HostHarness h;
  active(h, "att", "100");
  h.events();
  auto [done, wait] = runtime::make_reply<Done>();
  // A folder in the file's place: the rename fails.
  const auto path = dir / "g.json";
  // The folder is given a child, so it is not empty either and cannot be replaced by a rename.
  std::filesystem::create_directories(path / "taken");
  h.command(cmd::PrepareUpdate{path, std::move(done)});
  // Just the start of the line is compared, since the system's error text follows it.
  EXPECT_TRUE(test::logged_containing("aktualizacja: zapis " + path.string() + ": "));
  // A failed write costs the viewers their grants but must not hold up the update: sessions end
  // with the same reason and the reply still comes.
  EXPECT_EQ(ended(h.events()), std::vector<std::string>{"att:updating"});
  h.clock->advance(500ms);
  h.settle();
  EXPECT_TRUE(wait.try_get());
}

TEST(HostUpdate, ReplacingKeepsTheOldFileUntilTheNewOneIsComplete) {
  test::TempDir dir;
  const auto path = dir.write("g.json", "old");
  // A writer whose file may not grow past one byte: writing fails before the rename.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit is set in a child because it would otherwise hold for the whole test process, and an
  // unprivileged process cannot raise a hard limit again. With SIGXFSZ ignored, a write past the
  // limit returns an error instead of killing the child. _exit skips destructors and exit
  // handlers, so the child does not remove the parent's temporary folder.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit one{1, 1};
    ::_exit(::setrlimit(RLIMIT_FSIZE, &one) == 0 && !vxr::fs::write_private(path, "new") ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Status 0 means that the limit was set and the write reported failure. A child killed by a
  // signal fails the check as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write did not fail: " << status;
  EXPECT_EQ(test::read_file(path), "old");
  // The failed writer removes its own temporary file, so repeated failures leave nothing behind.
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
  EXPECT_TRUE(vxr::fs::write_private(path, "new"));
  EXPECT_EQ(test::read_file(path), "new");
  // The whole name stays in the temporary one: trust.json and trust.key never share it.
  EXPECT_EQ(vxr::fs::parse_temp_name("trust.json.vxr-tmp4711.Ab12Cd")->target, "trust.json");
}

TEST(HostUpdate, Restore) {
  struct Case {
    std::string name;
    std::string content;                 // "NOW" stands for the current wall-clock seconds
    std::optional<uint64_t> grant_secs;  // the grant of viewer 100 and its remaining time
  };
  // The perm objects name just four rights and must still load. The second case also shuffles the
  // members and adds an unknown one. In the fourth, the entry of viewer 100 is good for 60 s by
  // itself, yet it is dropped with the bad one: a file is taken whole or not at all.
  const Case cases[] = {
      {"an hour ahead is capped at 120 s",
       R"([{"from_id":"100","perm":{"input":true,"clipboard":false,"files":false,"audio":false},"until":NOW+3600,"key":"K"}])",
       120},
      {"30 s left",
       R"([{"key":"K","until":NOW+30,"perm":{"input":true,"clipboard":false,"files":false,"audio":false},"from_id":"100","x":1}])",
       30},
      {"expired",
       R"([{"from_id":"100","perm":{"input":true,"clipboard":false,"files":false,"audio":false},"until":NOW+0,"key":"K"}])",
       std::nullopt},
      {"one entry without until spoils the file",
       R"([{"from_id":"100","perm":{"input":true,"clipboard":false,"files":false,"audio":false},"until":NOW+60,"key":"K"},{"from_id":"101","perm":{"input":true,"clipboard":false,"files":false,"audio":false}}])",
       std::nullopt},
      {"damaged", "[{", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    HostHarness h;
    std::string text = c.content;
    const uint64_t now_s = static_cast<uint64_t>(h.clock->unix_secs());
    // Replaces each "NOW+n" by a real time. For "NOW+3600", end stops 8 characters after at, so
    // the number is the 4 characters from at + 4. The replacement holds digits only, so the search
    // moves on to the next marker and the loop ends.
    for (size_t at; (at = text.find("NOW+")) != std::string::npos;) {
      size_t end = at + 4;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      const uint64_t add = std::stoull(text.substr(at + 4, end - at - 4));
      text.replace(at, end - at, std::to_string(now_s + add));
    }
    const auto path = dir.write("g.json", text);
    // The log is shared between the cases, so a line from an earlier one could satisfy the check
    // below.
    test::clear_log();
    h.command(cmd::RestoreAfterUpdate{path});
    // The file is used up even when it is expired or damaged, so a later start cannot apply it
    // again.
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_EQ(h.host->grants().contains("100"), c.grant_secs.has_value());
    if (!c.grant_secs) continue;
    EXPECT_TRUE(test::logged("po restarcie: 100 moze polaczyc sie ponownie bez akceptacji (" +
                             std::to_string(*c.grant_secs) + " s)"));
    // It lasts exactly the remaining time.
    h.advance(std::chrono::seconds(*c.grant_secs));
    // The limit is inclusive: the grant still stands at exactly 120 s or 30 s and is gone 1 ms
    // later.
    EXPECT_TRUE(h.host->grants().contains("100"));
    h.advance(1ms);
    EXPECT_FALSE(h.host->grants().contains("100"));
  }
}

TEST(HostUpdate, RestoredGrantAdmitsTheSameKeyOnce) {
  test::TempDir dir;
  HostHarness h;
  const uint64_t now_s = static_cast<uint64_t>(h.clock->unix_secs());
  const auto path =
      dir.write("g.json", "[{\"from_id\":\"100\",\"perm\":" + std::string(kAttendedJson) +
                              ",\"until\":" + std::to_string(now_s + 60) + ",\"key\":\"K-100\"}]");
  h.command(cmd::RestoreAfterUpdate{path});
  h.command(cmd::RestoreAfterUpdate{path});  // the second finds no file
  // No Accept follows: the session starts from the grant alone, because both the ID and the key
  // match the entry. That it starts also shows that the second restore did not clear what the
  // first had loaded.
  h.connect("s1", "100", "K-100");
  auto s = HostHarness::of<event::SessionStarted>(h.events());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].access, "reconnect");
  EXPECT_EQ(s[0].perm, kAttended);
}

// ---- remembered computers ------------------------------------------------------

TEST(TrustStore, LoadSaveAndFormat) {
  test::TempDir dir;
  const auto path = dir.write(
      "trust.json",
      R"([{"from_id":"5","name":"a","perm":{"input":true,"clipboard":true,"files":false,"audio":false},"since":1},
          {"from_id":"5","name":"b","perm":{"input":false,"clipboard":false,"files":false,"audio":false},"since":2,"pub_key":"P","other":[1]}])");
  TrustStore store;
  test::clear_log();
  store.load(path);
  // Both entries carry ID 5, so they count as one and the later wins, with its name and key. Its
  // unknown member "other" is skipped.
  EXPECT_TRUE(test::logged("zapamietane komputery: 1"));
  ASSERT_TRUE(store.find("5"));
  EXPECT_EQ(store.find("5")->name, "b");
  EXPECT_EQ(store.find("5")->pub_key, "P");

  // Put in an order that is neither numeric nor textual, to show that the file has an order of its
  // own: IDs sort as text, so "10" comes before "9".
  for (const char* id : {"9", "10", "1"}) {
    store.put(Trusted{id, "n", std::nullopt, proto::Perm{}, 7, std::nullopt});
  }
  store.remove("5");
  store.save();
  // Putting an ID that is already there replaces its entry, and the second save rewrites the whole
  // file.
  store.put(Trusted{"1", "Ann", "ann", proto::Perm{.input = true}, 9, "KEY"});
  store.save();
  const std::string want = R"([
  {
    "from_id": "1",
    "name": "Ann",
    "alias": "ann",
    "perm": {
      "input": true,
      "clipboard": false,
      "files": false,
      "files_from_host": false,
      "audio": false,
      "restart": false,
      "diag": false,
      "recording": false
    },
    "since": 9,
    "pub_key": "KEY"
  },
  {
    "from_id": "10",)";
  const std::string text = test::read_file(path);
  EXPECT_EQ(text.substr(0, want.size()), want);
  EXPECT_LT(text.find("\"from_id\": \"10\""), text.find("\"from_id\": \"9\""));
  // An alias that is not set is written as null, not left out.
  EXPECT_NE(text.find("\"alias\": null"), std::string::npos);
  EXPECT_EQ(text.back(), ']');
  EXPECT_FALSE(std::filesystem::exists(dir / "trust.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Loading a missing file gives an empty store that still remembers the path, so the save can
  // create the file there.
  TrustStore empty;
  empty.load(dir / "none.json");
  empty.save();
  EXPECT_EQ(test::read_file(dir / "none.json"), "[]");
}

TEST(TrustStore, SaveMakesMissingFoldersPrivate) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  TrustStore store;
  store.load(dir / "a" / "b" / "t.json");
  store.put(Trusted{"1", "n", std::nullopt, proto::Perm{}, 1, std::nullopt});
  store.save();
  EXPECT_TRUE(std::filesystem::exists(dir / "a" / "b" / "t.json"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The folder was set to 0755 beforehand, so a save that tightened existing folders as well as
  // new ones would show here.
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "an existing folder keeps its mode";
}

// An entry without its required members makes the load give up on the file. The store keeps the
// path, so a later save would replace the damaged text, but loading by itself leaves it untouched.
TEST(TrustStore, DamagedFileGivesAnEmptyStoreBoundToThePath) {
  test::TempDir dir;
  const auto path = dir.write("t.json", R"([{"from_id":"5"}])");
  TrustStore store;
  store.load(path);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.path(), path);
  EXPECT_EQ(test::read_file(path), R"([{"from_id":"5"}])");  // nothing written back
}

TEST(HostTrust, RememberListRevoke) {
  test::TempDir dir;
  HostHarness h;
  // The file does not exist yet. Loading it first ties the host's store to this path, which the
  // reread at the end depends on.
  h.command(cmd::LoadTrusted{dir / "t.json"});
  h.connect("s1", "111", "K1");
  h.command(cmd::AcceptAndRemember{"s1", kAttended});
  EXPECT_TRUE(test::logged("zapamietany komputer 111 (Viewer 111)"));
  // Sets the two entries 5 s apart, so that the newest-first order of the list is well defined.
  h.clock->advance(5s);
  h.connect("s2", "222", "K2");
  h.command(cmd::AcceptAndRemember{"s2", kAttended});

  auto [reply, wait] = runtime::make_reply<std::vector<TrustedComputer>>();
  h.command(cmd::ListTrusted{std::move(reply)});
  auto list = wait.try_get();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].from_id, "222");  // newest first
  EXPECT_EQ((*list)[1].from_id, "111");

  // A second live session of 111 (same key: reconnect replaces s1, so use another key).
  h.connect("s3", "111", "K-other");
  h.events();
  h.byes();
  h.command(cmd::RevokeTrusted{"111"});
  // Revoking goes by viewer ID, not by key: s3 came with another key and was not accepted here,
  // yet it ends together with s1.
  auto ends = ended(h.events());
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<std::string>{"s1:revoked", "s3:revoked"}));
  // An ended session can leave a grant for coming back, which would let a revoked viewer in again
  // without a question.
  EXPECT_FALSE(h.host->grants().contains("111"));
  EXPECT_TRUE(test::logged("odwolano zapamietanie 111"));
  // A second store reads the file, which shows that the revocation was saved at once and took out
  // that one entry.
  TrustStore reread;
  reread.load(dir / "t.json");
  EXPECT_FALSE(reread.find("111"));
  EXPECT_TRUE(reread.find("222"));
}

// AcceptAndRemember still accepts such sessions, so both become Active; just the remembering is
// skipped.
TEST(HostTrust, InvitedOrKeylessSessionsAreNotRemembered) {
  HostHarness h;
  h.connect("inv", "111", "K1", R"("via_invite":{"invite_id":"x"})");
  h.connect("nokey", "222", std::nullopt);
  h.command(cmd::AcceptAndRemember{"inv", kAll});
  h.command(cmd::AcceptAndRemember{"nokey", kAll});
  EXPECT_EQ(h.host->trust().size(), 0u);
  EXPECT_EQ(h.host->sessions().at("inv").state, EntryState::Active);
  EXPECT_EQ(h.host->sessions().at("nokey").state, EntryState::Active);
}

// An entry without pub_key gives nothing to compare the viewer's key with, so the ID alone does
// not admit it: the user is asked, and the request is flagged.
TEST(HostTrust, RememberedWithoutKeyInTheFileIsAsked) {
  test::TempDir dir;
  const auto path = dir.write(
      "t.json",
      R"([{"from_id":"111","name":"a","perm":{"input":true,"clipboard":true,"files":false,"audio":false},"since":1}])");
  HostHarness h;
  h.command(cmd::LoadTrusted{path});
  h.connect("s1", "111", "K1");
  auto req = HostHarness::of<event::IncomingRequest>(h.events());
  ASSERT_EQ(req.size(), 1u);
  EXPECT_TRUE(req[0].alias_changed_recently);
}

}  // namespace
}  // namespace vxr::core::host
