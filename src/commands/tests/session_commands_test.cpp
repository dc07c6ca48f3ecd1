/*
 * Runs the session and shell commands against a real AppState and checks what each one answers,
 * logs, saves and sends to the host. The fixture keeps the receiving end of the host's queue, so a
 * command's effect is read back with sent() instead of needing a live host. Time is fixed: a test
 * sets last_input_ms_ to place the last remote input before kNow, then calls answer() or run().
 * Sessions have to be put in the table with add_session before a command can find them.
 */
#include "commands/session.h"

#include "app/state.h"
#include "app/tests/fake_ports.h"
#include "app/text.h"
#include "bridge/dispatch.h"
#include "commands/shell.h"
#include "host/commands.h"
#include "host/host.h"
#include "log_capture.h"
#include "runtime/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <variant>

namespace vxr::app {
namespace {

using core::host::HostCmd;
using core::json::Ordered;
namespace cmd = core::host::cmd;


// The guard compares the last input with this fixed time, so its limit can be tested to the
// millisecond without waiting.
constexpr int64_t kNow = 1'800'000'000'000;  // wall clock of every test, ms

// Fills the flags in the order of the array below, which is also the order of the page's array
// form. Flags not given keep Perm's defaults; at most eight fit.
core::proto::Perm perm_of(std::initializer_list<bool> flags) {
  core::proto::Perm p;
  bool* f[] = {&p.input, &p.clipboard, &p.files, &p.files_from_host,
               &p.audio, &p.restart,   &p.diag,  &p.recording};
  size_t i = 0;
  for (bool b : flags) *f[i++] = b;
  return p;
}

// A real AppState with a host handle whose queue the test reads, the
// commands of the shell and of this module, and the guard on a set clock.
class SessionCommands : public ::testing::Test {
 protected:
  // Builds the state first, since the ports and the App share it. The settings port is replaced
  // before the App takes the ports, so that saves are counted. The queue is then split: the test
  // keeps the receiver and the state's host handle gets the sender.
  SessionCommands() {
    windows_ = std::make_shared<test::FakeWindows>();
    state_ = std::make_shared<AppState>(std::filesystem::temp_directory_path(), nullptr, config::Config{});
    auto ports = test::fake_ports(io_.get_executor(), nullptr, windows_, state_);
    ports.settings = settings_;
    app_ = std::make_shared<App>(std::move(ports));
    auto [tx, rx] = core::runtime::make_queue<HostCmd>();
    host_rx_.emplace(std::move(rx));
    state_->host.set(core::host::HostHandle(std::move(tx)));
    register_shell_commands(table_);
    // Reads last_input_ms_ when the guard is asked, not when it is registered, so a test can move
    // the input time between two commands.
    register_session_commands(table_, [this](uint64_t ms) {
      return core::host::remote_input_within(ms, last_input_ms_, kNow);
    });
    test::clear_log();
  }

  // Calls the wired function directly, so the outcome is there on return. The default window name
  // matters to debug_log, which puts it at the start of its line.
  Outcome run(const std::string& command, const std::string& args,
              const std::string& window = "accept-s1") {
    auto doc = core::json::parse(args);
    EXPECT_TRUE(doc) << args;
    auto call = std::make_shared<Call>(Call{command, window, std::move(*doc)});
    Ctx ctx(app_, call);
    const Command* c = table_.find(command);
    EXPECT_TRUE(c && c->call) << command;
    return c->call(ctx);
  }

  // The answer as JSON text, or "error: <text>".
  std::string answer(const std::string& command, const std::string& args) {
    auto out = run(command, args);
    if (!out) return "error: " + out.error();
    return core::json::dump(std::get<Ordered>(*out));
  }

  // Empties the queue: each call returns only what was sent since the one before, in sending
  // order. Tests call it between steps to keep their counts apart.
  std::vector<HostCmd> sent() {
    std::vector<HostCmd> out;
    while (auto c = host_rx_->try_recv()) out.push_back(std::move(*c));
    return out;
  }

  // Overwrites an entry with the same id, which puts a session back to its starting state between
  // cases. A session given no perm stands for one not yet accepted and has no access text.
  void add_session(const std::string& id, bool active, std::optional<core::proto::Perm> perm) {
    SessionInfo info;
    info.session = id;
    info.from_name = "Anna";
    info.active = active;
    info.perm = perm;
    if (perm) info.access = "trusted";
    state_->sessions.with([&](auto& t) { t[id] = info; });
  }

  // Returns a copy, so a later command does not change it; the id must be in the table, or at()
  // throws.
  SessionInfo session(const std::string& id) {
    return state_->sessions.with([&](auto& t) { return t.at(id); });
  }

  // Declared before app_, so it is destroyed after the App whose ports use its executor.
  boost::asio::io_context io_;
  std::shared_ptr<test::FakeWindows> windows_;
  AppHandle app_;
  std::shared_ptr<AppState> state_;
  std::optional<core::runtime::Receiver<HostCmd>> host_rx_;
  CommandTable table_;
  // Same clock as kNow, in ms; 0 means no remote input since the start.
  uint64_t last_input_ms_ = 0;
  // The initializer runs before the constructor's body, which hands this object to the ports.
  std::shared_ptr<test::CountedSettings> settings_ = std::make_shared<test::CountedSettings>();
};

// The object form with diag left out. The reader takes a missing diag as true, so accepting this
// gives input, clipboard and diag.
const std::string kPermFull = R"({"input":true,"clipboard":true,"files":false,"files_from_host":false,"audio":false})";

// The guard's limit is inclusive: input 2500 ms ago still refuses, 2501 ms ago passes. A refusal
// has to leave everything as it was: no host command, no save, no warning mark and no recorded
// perm.
TEST_F(SessionCommands, AcceptWaitsOutRemoteInput) {
  struct Case {
    std::optional<int64_t> input_ago;  // none: no input since start
    bool refused;
  };
  for (const auto& c : {Case{2500, true}, Case{0, true}, Case{2501, false}, Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.input_ago ? std::to_string(*c.input_ago) : "never");
    last_input_ms_ = c.input_ago ? static_cast<uint64_t>(kNow - *c.input_ago) : 0;
    // An accepted case marks the warning as seen, and a later accept would then not save. Clearing
    // the mark and the counter lets the last case expect one save of its own.
    state_->config.with([](auto& cfg) { cfg.scam_warning_seen = false; });
    settings_->saves = 0;
    test::clear_log();
    add_session("s1", false, std::nullopt);
    const auto out = answer("accept", R"({"session":"s1","perm":)" + kPermFull + "}");
    const auto cmds = sent();
    if (c.refused) {
      EXPECT_EQ(out, "error: perm.remote_input");
      EXPECT_TRUE(test::logged("sesja s1: akceptacja odrzucona - zdalne wejście"));
      EXPECT_TRUE(cmds.empty());
      EXPECT_EQ(settings_->saves, 0);
      EXPECT_FALSE(state_->config.get().scam_warning_seen);
      EXPECT_EQ(session("s1").perm, std::nullopt);
    } else {
      EXPECT_EQ(out, "null");
      ASSERT_EQ(cmds.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<cmd::Accept>(cmds[0]));
      EXPECT_EQ(settings_->saves, 1);
    }
  }
}

TEST_F(SessionCommands, AcceptRecordsTheChoiceAndSavesTheWarningOnce) {
  add_session("s1", false, std::nullopt);
  EXPECT_EQ(answer("accept", R"({"session":"s1","perm":)" + kPermFull + "}"), "null");
  // Input and clipboard come from the page; diag is true although the page did not send it.
  const auto want = perm_of({true, true, false, false, false, false, true, false});
  auto info = session("s1");
  EXPECT_EQ(info.perm, want);
  EXPECT_EQ(info.access, "attended");
  EXPECT_TRUE(state_->config.get().scam_warning_seen);
  EXPECT_EQ(settings_->saves, 1);
  auto cmds = sent();
  ASSERT_EQ(cmds.size(), 1u);
  const auto& a = std::get<cmd::Accept>(cmds[0]);
  EXPECT_EQ(a.session, "s1");
  EXPECT_EQ(a.perm, want);

  // a second accept: no second save, the choice recorded and sent again
  EXPECT_EQ(answer("accept", R"({"session":"s1","perm":[true,false]})"), "null");
  EXPECT_EQ(settings_->saves, 1);
  EXPECT_EQ(session("s1").perm, perm_of({true, false, false, false, false, false, true, false}));
  EXPECT_EQ(sent().size(), 1u);

  // a session not in the table still reaches the host; the table stays
  state_->config.with([](auto& cfg) { cfg.scam_warning_seen = false; });
  EXPECT_EQ(answer("accept", R"({"session":"ghost","perm":[true,true]})"), "null");
  // The warning mark belongs to the settings, not to the session, so it is set even for an id the
  // table does not hold.
  EXPECT_TRUE(state_->config.get().scam_warning_seen);
  EXPECT_EQ(state_->sessions.with([](auto& t) { return t.size(); }), 1u);
  cmds = sent();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<cmd::Accept>(cmds[0]).session, "ghost");
}

// An object must have input and clipboard; other known flags are optional, diag is true unless
// given, and unknown keys are skipped. An array takes two to eight booleans in perm_of's order, so
// a seventh value of false turns diag off. A repeated key, a known flag that is not a boolean, or
// another JSON type is refused.
TEST(PagePermReader, ObjectAndArrayForms) {
  struct Case {
    const char* json;
    std::optional<core::proto::Perm> want;  // none: refused
  };
  const auto T = true, F = false;
  const Case cases[] = {
      {R"({"input":true,"clipboard":true,"files":false,"files_from_host":false,"audio":false})",
       perm_of({T, T, F, F, F, F, T, F})},
      {R"({"clipboard":false,"input":true,"other":7,"diag":false,"recording":true})",
       perm_of({T, F, F, F, F, F, F, T})},
      {"[true,false]", perm_of({T, F, F, F, F, F, T, F})},
      {"[true,true,true,true,true,true,false]", perm_of({T, T, T, T, T, T, F, F})},
      {"[false,false,false,false,false,false,false,true]", perm_of({F, F, F, F, F, F, F, T})},
      {"[true]", std::nullopt},
      {"[true,true,true,true,true,true,true,true,true]", std::nullopt},
      {"[true,1]", std::nullopt},
      {R"({"input":true,"clipboard":true,"input":false})", std::nullopt},
      {R"({"input":true,"clipboard":"yes"})", std::nullopt},
      {R"({"input":true,"clipboard":true,"files":null})", std::nullopt},
      {R"({"input":true})", std::nullopt},
      {R"({"clipboard":true})", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {R"("input")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto doc = core::json::parse(c.json);
    ASSERT_TRUE(doc);
    auto got = read_page_perm(*doc);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

// A malformed perm stops accept before it logs, sends or touches the settings. Only the start of
// the error is compared, as the rest is the reader's own detail.
TEST_F(SessionCommands, ABadPermFailsWithTheBridgeTextBeforeAnything) {
  add_session("s1", false, std::nullopt);
  last_input_ms_ = kNow;  // the guard would refuse, but the reader comes first
  auto out = run("accept", R"({"session":"s1","perm":[true]})");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("invalid args `perm` for command `accept`: ")) << out.error();
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(test::logged_containing("akceptacja"));
  EXPECT_FALSE(state_->config.get().scam_warning_seen);
}

// A call that breaks several rules shows which check runs first: confirmation, then recent remote
// input, then the session, then the flag's name. The first two apply to grants only.
TEST_F(SessionCommands, SetPermissionChecksInOrder) {
  add_session("s1", true, perm_of({true, true, true, true, false, false, true, false}));
  // With no perm set recorded there is nothing to change, so even the valid name input ends as
  // perm.unknown.
  add_session("pending", false, std::nullopt);
  struct Case {
    const char* args;
    bool recent_input;
    const char* want;
  };
  // Row one is both unconfirmed and too soon after input, and the missing confirmation wins. Row
  // two has recent input and no such session, and the input wins. Row four is the same ghost
  // session with value false: it skips both grant checks and reaches err.not_found. The names
  // audio and diag are real flags but cannot be switched here, and names are case-sensitive.
  const Case cases[] = {
      {R"({"session":"s1","name":"input","value":true,"confirmed":false})", true, "error: perm.need_confirm"},
      {R"({"session":"ghost","name":"input","value":true,"confirmed":true})", true, "error: perm.remote_input"},
      {R"({"session":"ghost","name":"input","value":true,"confirmed":true})", false, "error: err.not_found"},
      {R"({"session":"ghost","name":"input","value":false,"confirmed":false})", true, "error: err.not_found"},
      {R"({"session":"s1","name":"audio","value":false,"confirmed":false})", false, "error: perm.unknown"},
      {R"({"session":"s1","name":"diag","value":false,"confirmed":false})", false, "error: perm.unknown"},
      {R"({"session":"s1","name":"Input","value":false,"confirmed":false})", false, "error: perm.unknown"},
      {R"({"session":"s1","name":"","value":false,"confirmed":false})", false, "error: perm.unknown"},
      {R"({"session":"pending","name":"input","value":false,"confirmed":false})", false, "error: perm.unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    last_input_ms_ = c.recent_input ? kNow - 100 : 0;
    EXPECT_EQ(answer("set_permission", c.args), c.want);
    EXPECT_TRUE(sent().empty());
  }
  // None of the refused calls altered the recorded set.
  EXPECT_EQ(session("s1").perm, perm_of({true, true, true, true, false, false, true, false}));
}

// One flag changes per call, but the answer and the host's command both carry the full set.
TEST_F(SessionCommands, SetPermissionChangesOneFlagAndSendsTheWholeSet) {
  add_session("s1", true, perm_of({true, true, true, true, false, false, true, false}));
  last_input_ms_ = kNow - 10;  // a revocation passes the guard
  EXPECT_EQ(answer("set_permission", R"({"session":"s1","name":"clipboard","value":false,"confirmed":false})"),
            R"({"input":true,"clipboard":false,"files":true,"files_from_host":true,"audio":false,"restart":false,"diag":true,"recording":false})");
  EXPECT_TRUE(test::logged("sesja s1: uprawnienie clipboard = false"));
  auto cmds = sent();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<cmd::SetPermissions>(cmds[0]).perm, perm_of({true, false, true, true, false, false, true, false}));

  // One millisecond past the limit, so the confirmed grant goes through.
  last_input_ms_ = kNow - 2501;
  EXPECT_EQ(answer("set_permission", R"({"session":"s1","name":"clipboard","value":true,"confirmed":true})"),
            R"({"input":true,"clipboard":true,"files":true,"files_from_host":true,"audio":false,"restart":false,"diag":true,"recording":false})");
  EXPECT_TRUE(test::logged("sesja s1: uprawnienie clipboard = true"));
  EXPECT_EQ(session("s1").perm->clipboard, true);
  EXPECT_EQ(sent().size(), 1u);

  // Exactly on the limit: the revocation below passes and the grant after it is refused. An
  // opening brace is enough to tell the returned set from an "error: " text.
  last_input_ms_ = kNow - 2500;
  EXPECT_EQ(answer("set_permission", R"({"session":"s1","name":"files","value":false,"confirmed":true})").substr(0, 1), "{");
  EXPECT_EQ(answer("set_permission", R"({"session":"s1","name":"files","value":true,"confirmed":true})"),
            "error: perm.remote_input");
  EXPECT_TRUE(test::logged("sesja s1: nadanie files odrzucone - zdalne wejście"));
  // Still false from the revocation; the refused grant did not bring it back.
  EXPECT_EQ(session("s1").perm->files, false);
}

// The guard covers what gives the remote side more: switching off the input guard and allowing a
// file request. Saying no to a file request works even 1 ms after remote input.
TEST_F(SessionCommands, GuardedGrantsAndUnguardedRefusals) {
  last_input_ms_ = kNow - 1;
  EXPECT_EQ(answer("disable_input_guard", R"({"session":"s1"})"), "error: perm.remote_input");
  EXPECT_EQ(answer("answer_file_request", R"({"session":"s1","id":4,"allow":true})"), "error: perm.remote_input");
  EXPECT_TRUE(sent().empty());
  // Unlike accept and set_permission, these two refusals write no log line.
  EXPECT_TRUE(test::log_lines().empty());

  EXPECT_EQ(answer("answer_file_request", R"({"session":"s1","id":4,"allow":false})"), "null");
  EXPECT_TRUE(test::logged("sesja s1: kopiowanie z tego komputera 4 - odmowa"));
  // No input since the start, so the grants from here on pass.
  last_input_ms_ = 0;
  EXPECT_EQ(answer("answer_file_request", R"({"session":"s1","id":5,"allow":true})"), "null");
  EXPECT_TRUE(test::logged("sesja s1: kopiowanie z tego komputera 5 - zgoda"));
  EXPECT_EQ(answer("disable_input_guard", R"({"session":"s1"})"), "null");
  EXPECT_TRUE(test::logged("sesja s1: ochrona okien wyłączona przez użytkownika"));
  EXPECT_EQ(answer("cancel_transfer", R"({"session":"s1","id":9})"), "null");
  EXPECT_TRUE(test::logged("sesja s1: transfer 9 przerwany przez użytkownika"));

  auto cmds = sent();
  // The two refused calls left nothing in the queue, so the four commands stand in the order of
  // the successful calls.
  ASSERT_EQ(cmds.size(), 4u);
  const auto& refused = std::get<cmd::AnswerFileRequest>(cmds[0]);
  EXPECT_EQ(refused.transfer, 4u);
  EXPECT_FALSE(refused.allow);
  EXPECT_TRUE(std::get<cmd::AnswerFileRequest>(cmds[1]).allow);
  EXPECT_EQ(std::get<cmd::DisableInputGuard>(cmds[2]).session, "s1");
  EXPECT_EQ(std::get<cmd::CancelTransfer>(cmds[3]).transfer, 9u);
}

TEST_F(SessionCommands, RejectEndAndChatPassThrough) {
  add_session("s1", true, perm_of({true, true}));
  EXPECT_EQ(answer("reject", R"({"session":"s1"})"), "null");
  EXPECT_EQ(answer("end", R"({"session":"s1"})"), "null");
  // Chat text reaches the host whole, whereas debug_log cuts its text at 500 characters.
  const std::string long_text(70000, 'x');
  EXPECT_EQ(answer("send_chat", R"({"session":"s1","text":")" + long_text + "\"}"), "null");
  auto cmds = sent();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(std::get<cmd::Reject>(cmds[0]).session, "s1");
  EXPECT_EQ(std::get<cmd::End>(cmds[1]).session, "s1");
  EXPECT_EQ(std::get<cmd::SendChat>(cmds[2]).text, long_text);
  // Reject and end only tell the host; they do not take the session out of the table.
  EXPECT_TRUE(state_->sessions.with([](auto& t) { return t.contains("s1"); }));
}

// A missing host is not an error: the commands answer as usual, and changes to the session table
// still happen.
TEST_F(SessionCommands, WithoutAHostEveryCommandAnswersAndSendsNothing) {
  state_->host.set(std::nullopt);
  add_session("s1", true, perm_of({true, true}));
  const std::pair<const char*, const char*> calls[] = {
      {"accept", R"({"session":"s1","perm":[true,true]})"},
      {"reject", R"({"session":"s1"})"},
      {"end", R"({"session":"s1"})"},
      {"disable_input_guard", R"({"session":"s1"})"},
      {"cancel_transfer", R"({"session":"s1","id":1})"},
      {"answer_file_request", R"({"session":"s1","id":1,"allow":true})"},
      {"send_chat", R"({"session":"s1","text":"hi"})"},
      {"notify_sessions", R"({"text":"hi"})"},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    EXPECT_EQ(answer(command, args), "null");
  }
  // Starts from the set the accept in the loop recorded, input, clipboard and diag, and adds
  // files. The grant passes because last_input_ms_ is still 0.
  EXPECT_EQ(answer("set_permission", R"({"session":"s1","name":"files","value":true,"confirmed":true})"),
            R"({"input":true,"clipboard":true,"files":true,"files_from_host":false,"audio":false,"restart":false,"diag":true,"recording":false})");
  EXPECT_TRUE(sent().empty());
}

TEST_F(SessionCommands, ReadsOfStatusAndSessions) {
  EXPECT_EQ(answer("get_status", "{}"), R"({"state":"connecting"})");
  EXPECT_EQ(answer("get_session", R"({"session":"s1"})"), "null");
  add_session("s1", false, std::nullopt);
  // Session ids are compared exactly, so "S1" does not find "s1".
  EXPECT_EQ(answer("get_session", R"({"session":"S1"})"), "null");
  const auto got = answer("get_session", R"({"session":"s1"})");
  // Only the two ends of the text are compared, which leaves the fields between them open. A
  // session without a choice shows perm and access as null.
  EXPECT_TRUE(got.starts_with(R"({"session":"s1","from_id":"","from_name":"Anna")")) << got;
  EXPECT_TRUE(got.ends_with(R"("active":false,"perm":null,"access":null})")) << got;

  auto out = run("mock_incoming", R"({"fromId":"1","fromName":"x"})");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "err.mock_only");
  // fromName is missing here, so the reader's error comes back before the fixed err.mock_only.
  out = run("mock_incoming", R"({"fromId":"1"})");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error(), "err.mock_only") << "the arguments are read first";
}

TEST_F(SessionCommands, ActiveSessionsAndNotify) {
  add_session("a", true, perm_of({true, true}));
  add_session("b", false, std::nullopt);
  add_session("c", true, perm_of({false, false}));
  // Two of the five labels count as viewers, "viewer-" and "viewer-123": the prefix with its
  // hyphen decides, and nothing needs to follow it.
  for (const char* l : {"main", "viewer-", "viewer-123", "viewer", "accept-a"}) windows_->add(l);
  EXPECT_EQ(answer("active_sessions", "{}"), R"({"host":2,"viewers":2})");
  state_->sessions.with([](auto& t) { t.erase("c"); });
  EXPECT_EQ(answer("active_sessions", "{}"), R"({"host":1,"viewers":2})");

  EXPECT_EQ(answer("notify_sessions", R"({"text":"update"})"), "null");
  auto cmds = sent();
  ASSERT_EQ(cmds.size(), 1u);
  // Only the active session gets the text: "b" is not active and "c" was erased above.
  EXPECT_EQ(std::get<cmd::SendChat>(cmds[0]).session, "a");
  EXPECT_EQ(std::get<cmd::SendChat>(cmds[0]).text, "update");
}

TEST_F(SessionCommands, DebugLogCutsAndEscapes) {
  struct Case {
    std::string msg;
    std::string logged;
  };
  // This letter takes two bytes in UTF-8, so the string is 500 characters but 1000 bytes. It must
  // be logged whole, which shows that the limit counts characters; one more letter is dropped.
  const std::string zz = [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "ż";
    return s;
  }();
  const Case cases[] = {
      {std::string(600, 'a'), "[accept-s1] " + std::string(500, 'a')},
      {zz, "[accept-s1] " + zz},
      {zz + "ż", "[accept-s1] " + zz},
      {"one\n2026-12-15 INFO app: forged", "[accept-s1] one\\n2026-12-15 INFO app: forged"},
      {"tab\there\r\x1b[31m", "[accept-s1] tab\\there\\r\\u{1b}[31m"},
      // Unicode's own line breaks: next line, line and paragraph separator
      {"a\u0085b\u2028c\u2029d", "[accept-s1] a\\u{85}b\\u{2028}c\\u{2029}d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged.substr(0, 40));
    // Empties the captured log so that the count below covers this case alone. Exactly one line
    // must appear even when the text holds line breaks.
    test::clear_log();
    // Building the arguments as JSON lets dump escape the control characters, so the command
    // receives the raw text after parsing.
    auto doc = Ordered::object();
    doc["msg"] = c.msg;
    EXPECT_EQ(answer("debug_log", core::json::dump(doc)), "null");
    const auto lines = test::log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "app");
    EXPECT_EQ(lines[0].level, core::log::Level::Info);
    EXPECT_EQ(lines[0].message, c.logged);
  }
}

}  // namespace
}  // namespace vxr::app
