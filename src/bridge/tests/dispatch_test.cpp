/*
 * Drives the dispatcher from the test thread against an App on fake ports, while a second thread
 * runs the executor for task bodies. The fixture wires the shell commands, and tests swap single
 * bodies in its table to force throws, late answers or typed reads. The call helper waits for an
 * answer and then for the responder to be gone, which is how a second answer would be noticed.
 * Results are compared as exact error texts or dumped JSON. The fixture is built anew for each
 * test, so swapped bodies do not carry over.
 */
#include "bridge/dispatch.h"

#include "app/state.h"
#include "app/tests/fake_ports.h"
#include "app/tests/fake_windows.h"
#include "commands/shell.h"
#include "eventually.h"
#include "log_capture.h"
#include "runtime/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace vxr::app {
namespace {

namespace json = core::json;
using namespace std::chrono_literals;

class DispatchTest : public testing::Test {
 protected:
  // The thread starts in the constructor body, after the members it uses have been built and the
  // shell commands wired.
  DispatchTest() {
    register_shell_commands(table_);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DispatchTest() override {
    // Dropping the work guard lets run() return once the queued work is done. The join must follow
    // before the members go, because the thread uses io_ and destroying a joinable std::thread
    // ends the process.
    work_.reset();
    thread_.join();
  }

  // Dispatches and waits for the one answer; none when not a command.
  std::optional<Outcome> call(std::string command, std::string window, std::string args) {
    auto doc = json::parse(args);
    EXPECT_TRUE(doc) << args;
    return call(Call{std::move(command), std::move(window), std::move(*doc)});
  }
  // Returns none only when invoke_handler says the name is not a command; a refusal or a failed
  // body is an Outcome holding an error.
  std::optional<Outcome> call(Call c) {
    // Answers and mutex are shared with the responder, so an answer that arrives after a timed-out
    // wait does not write into a finished stack frame.
    auto answers = std::make_shared<std::vector<Outcome>>();
    auto mutex = std::make_shared<std::mutex>();
    std::promise<void> done;
    auto fut = done.get_future();
    // A promise can only be moved, but a std::function needs a copyable target, so the lambda
    // holds it through a shared_ptr.
    auto shared_done = std::make_shared<std::promise<void>>(std::move(done));
    // Lives as long as some copy of the responder: once it is gone, no
    // second answer can come.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> responder_alive = held;
    // held is moved into the lambda, not copied. A copy left in this function would keep the weak
    // pointer alive and the wait below could not succeed.
    const bool known = invoke_handler(app_, table_, std::move(c), [=, held = std::move(held)](Outcome o) {
      std::lock_guard l(*mutex);
      answers->push_back(std::move(o));
      // Only the first answer sets the promise, since a second set_value would throw. A second
      // answer is still stored and shows up in the count below.
      if (answers->size() == 1) shared_done->set_value();
    });
    if (!known) return std::nullopt;
    EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
    // Counting right after the first answer could miss a later one. Once the last copy of the
    // responder is gone, the count is final.
    EXPECT_TRUE(vxr::test::eventually([&] { return responder_alive.expired(); }));
    std::lock_guard l(*mutex);
    EXPECT_EQ(answers->size(), 1u);
    return answers->front();
  }

  // Gives a marker text for a success or for no answer, so a wrong result appears as a readable
  // mismatch instead of a bad access.
  static std::string error_of(const std::optional<Outcome>& o) {
    if (!o || o->has_value()) return "<no failure>";
    return o->error();
  }
  // Only for JSON answers: std::get throws when the answer holds Bytes.
  static std::string json_of(const std::optional<Outcome>& o) {
    if (!o || !o->has_value()) return "<failure " + (o ? o->error() : std::string("none")) + ">";
    return json::dump(std::get<json::Ordered>(**o));
  }

  core::asio::io_context io_;
  // Keeps run() from returning while no task is queued, so that tasks spawned later in a test
  // still find a running thread.
  core::asio::executor_work_guard<core::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<test::FakeWindows> windows_ = std::make_shared<test::FakeWindows>();
  // Must stay below io_ and windows_: members are initialized in order of declaration, and this
  // one takes both.
  AppHandle app_ = std::make_shared<App>(test::fake_ports(io_.get_executor(), nullptr, windows_));
  CommandTable table_;
};

TEST_F(DispatchTest, TableHoldsTheFiftyEightCommandsWithNineTasks) {
  EXPECT_EQ(table_.size(), 58u);
  int tasks = 0;
  for (auto name : {"about_info", "update_check_now", "release_notes", "prepare_update",
                    "pake_respond", "clipx_files", "clipx_image_get", "clipx_image_set",
                    "clipx_recv_done"}) {
    ASSERT_TRUE(table_.find(name)) << name;
    // Each flag adds 1 when true, so a sum of nine means that every name in the list is a task.
    tasks += table_.find(name)->task;
  }
  EXPECT_EQ(tasks, 9);
  // The three refusals differ: a call body for a task, a task body for a call, and a name that is
  // not in the table.
  EXPECT_FALSE(table_.set_call("about_info", [](Ctx&) { return null_answer(); }));
  EXPECT_FALSE(table_.set_task("get_status", [](Ctx) -> core::runtime::Task<Outcome> { co_return null_answer(); }));
  EXPECT_FALSE(table_.set_call("save_viewer_id", [](Ctx&) { return null_answer(); }));
}

TEST_F(DispatchTest, NamesMatchExactly) {
  for (auto name : {"save_viewer_id", "Get_status", "get_status ", "", "get_statu"}) {
    SCOPED_TRACE(name);
    // False here means an empty optional, so the name was not found. A command that failed would
    // give an engaged optional and break this check. The names vary by case, trailing space,
    // emptiness and a missing last letter.
    EXPECT_FALSE(call(name, "main", "{}"));
  }
  EXPECT_EQ(not_found_text("save_viewer_id"), "Command save_viewer_id not found");
}

TEST_F(DispatchTest, BridgeTextsOfArguments) {
  // The rows follow a call through its stages. The foreign session is stopped by the gate, while a
  // missing session passes it and fails in the body's read. The row with the extra key "other"
  // gets the body's own error, which shows that unknown keys are ignored. The get_config row
  // passes the gate but meets the placeholder, as no body was wired for it.
  struct Case {
    std::string command, window, args, error;
  } cases[] = {
      {"mock_incoming", "main", R"({"fromName":"x"})",
       "invalid args `fromId` for command `mock_incoming`: command mock_incoming missing required key fromId"},
      {"mock_incoming", "main", R"({"fromId":1,"fromName":"x"})",
       "invalid args `fromId` for command `mock_incoming`: expected a string"},
      {"mock_incoming", "main", R"({"fromId":"1","fromId":"2","fromName":"x"})",
       "invalid args `fromId` for command `mock_incoming`: duplicate field `fromId`"},
      {"mock_incoming", "main", R"({"fromId":"1","fromName":"x","other":[1]})", "err.mock_only"},
      {"debug_log", "main", R"({"msg":null})",
       "invalid args `msg` for command `debug_log`: expected a string"},
      {"get_session", "accept-s1", R"({})",
       "invalid args `session` for command `get_session`: command get_session missing required key session"},
      {"get_session", "accept-s1", R"({"session":"s2"})", "command get_session not allowed in window accept-s1"},
      {"get_status", "viewer-1", R"({})", "command get_status not allowed in window viewer-1"},
      {"get_config", "main", R"({})", "command get_config not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    EXPECT_EQ(error_of(call(c.command, c.window, c.args)), c.error);
  }
}

TEST_F(DispatchTest, BytesToACommandOfNamedArguments) {
  // The payload carries a named argument beside its bytes, but not the one the body asks for, so
  // the bytes text is expected and not the missing-key text.
  Call c{"mock_incoming", "main", RawBody{"abc", {{"x-id", "1"}}}};
  EXPECT_EQ(error_of(call(std::move(c))),
            "command mock_incoming expected a value for key fromId but the IPC call used a bytes payload");
  // A command that reads no key does not care what the payload was.
  EXPECT_EQ(json_of(call(Call{"get_status", "main", RawBody{"abc", {}}})), R"({"state":"connecting"})");
}

// The application is made with its state: the first call of a page finds it.
TEST_F(DispatchTest, TheStateIsThereFromTheFirstCall) {
  EXPECT_EQ(json_of(call("get_status", "main", "{}")), R"({"state":"connecting"})");
  EXPECT_EQ(error_of(call("mock_incoming", "main", "{}")),
            "invalid args `fromId` for command `mock_incoming`: command mock_incoming missing required key fromId");
  EXPECT_EQ(json_of(call("debug_log", "main", R"({"msg":"x"})")), "null");
}

TEST_F(DispatchTest, OneAnswerEvenWhenABodyThrows) {
  table_.set_call("os_permissions", [](Ctx&) -> Outcome { throw std::runtime_error("boom"); });
  table_.set_task("about_info", [](Ctx) -> core::runtime::Task<Outcome> {
    throw std::runtime_error("boom");
    // Not reached, but it makes the lambda a coroutine, so the throw happens inside a task body
    // and not in a plain function.
    co_return null_answer();
  });
  EXPECT_EQ(error_of(call("os_permissions", "main", "{}")), "command os_permissions failed");
  EXPECT_EQ(error_of(call("about_info", "main", "{}")), "command about_info failed");
  EXPECT_TRUE(test::logged_containing("polecenie about_info: boom"));
}

// Whatever a body throws stays on this side of the page call: the page gets
// a failure and the next call is answered as usual.
TEST_F(DispatchTest, AThrowingCommandFailsItsCallAndTheBridgeGoesOn) {
  // Has no std::exception base, so only the catch-all handlers can stop it.
  struct NotAnException {};
  table_.set_call("os_permissions", [](Ctx&) -> Outcome { throw NotAnException{}; });
  // These bodies throw without using their responder, so the one answer must come from the
  // dispatcher's guard.
  table_.set_deferred("open_logs", [](Ctx&, Responder) { throw std::logic_error("deferred boom"); });
  table_.set_deferred("open_page", [](Ctx&, Responder) { throw NotAnException{}; });
  for (auto name : {"os_permissions", "open_logs", "open_page"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(call(name, "main", "{}")),
              failed_text(name));
    // A good call after each failure shows that the table and the dispatcher still work.
    EXPECT_EQ(json_of(call("debug_log", "main", R"({"msg":"after"})")), "null");
  }
  EXPECT_TRUE(test::logged_containing("polecenie open_logs: deferred boom"));
  EXPECT_TRUE(test::logged_containing("polecenie open_page: nieznany"));

  // The slots' own guard: a body that throws gets one failure answer.
  std::vector<std::string> failures;
  auto fail = [&](std::string text) { failures.push_back(std::move(text)); };
  guard_page_call("window.set_title", [] { throw NotAnException{}; }, fail);
  guard_page_call("get_status", [] { throw std::runtime_error("slot boom"); }, fail);
  // This body returns normally and must add no failure, so three guarded runs leave two texts.
  guard_page_call("get_status", [] {}, fail);
  EXPECT_EQ(failures, (std::vector<std::string>{"command window.set_title failed", "command get_status failed"}));
  EXPECT_TRUE(test::logged_containing("polecenie get_status: slot boom"));
}

TEST_F(DispatchTest, TaskAnswersLaterAndBytesComeBackAsBytes) {
  table_.set_task("clipx_image_get", [](Ctx) -> core::runtime::Task<Outcome> {
    // The length is given because the fifth byte is zero; built from the pointer alone, the string
    // would stop at four and the check could not show that zero bytes survive.
    co_return Answer(Bytes{std::string("\x89PNG\0", 5)});
  });
  auto o = call("clipx_image_get", "viewer-1", "{}");
  ASSERT_TRUE(o && o->has_value());
  ASSERT_TRUE(std::holds_alternative<Bytes>(**o));
  EXPECT_EQ(std::get<Bytes>(**o).data, std::string("\x89PNG\0", 5));
}

TEST_F(DispatchTest, ArgumentTypes) {
  std::optional<std::string> opt;
  std::optional<uint32_t> id;
  // The body writes to locals by reference. That works because a call body runs on this thread,
  // before call returns.
  table_.set_call("cancel_transfer", [&](Ctx& ctx) -> Outcome {
    auto v = ctx.u32("id");
    if (!v) return std::unexpected(v.error());
    id = *v;
    return null_answer();
  });
  table_.set_call("open_viewer", [&](Ctx& ctx) -> Outcome {
    auto t = ctx.text("target");
    auto p = ctx.opt_text("password");
    if (!t) return std::unexpected(t.error());
    if (!p) return std::unexpected(p.error());
    opt = p->value_or("<absent>");
    return null_answer();
  });
  EXPECT_EQ(json_of(call("cancel_transfer", "accept-s", R"({"session":"s","id":4294967295})")), "null");
  EXPECT_EQ(id, 4294967295u);
  // One value below zero, one just past the 32-bit maximum of 4294967295, a number written with a
  // fraction, and a number given as text.
  for (auto bad : {R"({"session":"s","id":-1})", R"({"session":"s","id":4294967296})",
                   R"({"session":"s","id":1.0})", R"({"session":"s","id":"1"})"}) {
    SCOPED_TRACE(bad);
    // Compares only the part that bad_arg builds before the reader's own reason.
    EXPECT_TRUE(error_of(call("cancel_transfer", "accept-s", bad))
                    .starts_with("invalid args `id` for command `cancel_transfer`: "));
  }
  EXPECT_EQ(json_of(call("open_viewer", "main", R"({"target":"123456789"})")), "null");
  EXPECT_EQ(opt, "<absent>");
  // An explicit null must read like an absent password, so value_or gives the marker in both
  // cases.
  EXPECT_EQ(json_of(call("open_viewer", "main", R"({"target":"1","password":null})")), "null");
  EXPECT_EQ(opt, "<absent>");
  EXPECT_EQ(json_of(call("open_viewer", "main", R"({"target":"1","password":"pw"})")), "null");
  EXPECT_EQ(opt, "pw");
}

TEST_F(DispatchTest, ShellCommandBodies) {
  const auto& st = app_->state;
  EXPECT_EQ(json_of(call("get_status", "main", "{}")), R"({"state":"connecting"})");
  st->status.set(Online{"123456789", std::nullopt});
  EXPECT_EQ(json_of(call("get_status", "main", "{}")), R"({"state":"online","id":"123456789","alias":null})");
  st->status.set(Offline{5});
  EXPECT_EQ(json_of(call("get_status", "main", "{}")), R"({"state":"offline","retry_in_secs":5})");

  // The session is not in the table yet, which is answered with null and not with an error.
  EXPECT_EQ(json_of(call("get_session", "accept-s1", R"({"session":"s1"})")), "null");
  SessionInfo info;
  info.session = "s1";
  info.from_name = "Ala";
  info.active = true;
  st->sessions.with([&](auto& t) { t["s1"] = info; });
  EXPECT_EQ(json_of(call("get_session", "accept-s1", R"({"session":"s1"})")),
            R"({"session":"s1","from_id":"","from_name":"Ala","from_alias":null,"alias_changed_recently":false,)"
            R"("message":null,"via_invite":null,"active":true,"perm":null,"access":null})");

  // The same info is stored again as an inactive second session, so the host count below must be 1
  // although the table holds two.
  info.session = "s2";
  info.active = false;
  st->sessions.with([&](auto& t) { t["s2"] = info; });
  windows_->add("viewer-");
  windows_->add("viewer-2");
  windows_->add("accept-s1");
  // Nobody's page calls it, and no window may.
  EXPECT_EQ(error_of(call("active_sessions", "main", "{}")), "command active_sessions not allowed in window main");
  // Calls the body straight from the table, since going through invoke_handler would meet the
  // gate's refusal shown above.
  Ctx ctx(app_, std::make_shared<const Call>(Call{"active_sessions", "", json::Doc::object()}));
  auto body = table_.find("active_sessions")->call(ctx);
  // Of the three windows added, the two viewer labels count and accept-s1 does not, which gives 2.
  EXPECT_EQ(json_of(body), R"({"host":1,"viewers":2})");

  std::string long_msg(600, 'a');
  // Clears earlier lines so that the match below can only come from this call. The message has 600
  // characters and the expected line keeps 500 after the window label.
  test::clear_log();
  EXPECT_EQ(json_of(call("debug_log", "viewer-2", R"({"msg":")" + long_msg + R"("})")), "null");
  EXPECT_TRUE(test::logged("[viewer-2] " + std::string(500, 'a')));
}

}  // namespace
}  // namespace vxr::app
