/*
 * Checks the JSON the page receives for host events, then what those events do to AppState, the
 * windows, the saved settings and the update passes. Most tests call on_host_event directly
 * through a fixture with fake ports and read the results at once, without running the io_context.
 * The last test sends events through a real queue and the host_event_pump coroutine, so it also
 * covers order, draining and the end of the pump. State builds up across the events of one test,
 * so later expectations depend on earlier feeds.
 */
#include "host_events/host_events.h"

#include "app/state.h"
#include "app/tests/fake_ports.h"
#include "log_capture.h"
#include "runtime/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vxr::app {
namespace {

namespace ev = core::host::event;
namespace json = core::json;
using namespace std::chrono_literals;

// Sets two switches and leaves the others at the defaults of Perm, so a test that needs another
// one, such as diag below, sets it on the result.
core::proto::Perm perm(bool input, bool clipboard) {
  core::proto::Perm p;
  p.input = input;
  p.clipboard = clipboard;
  return p;
}

// Compares whole strings, so key order and explicit nulls count as well as values: a missing alias
// must appear as null, not be left out. Some event fields must not reach the page: the invite's
// "inv" and the "acct" of SessionStarted have no place in the expected text.
TEST(UiEventJson, EveryVariant) {
  core::proto::Invite invite;
  invite.invite_id = "inv";
  invite.created_at = 1700000000;
  // Input and clipboard differ here, and the other way round in pp below, so a mix-up of the two
  // would change the text.
  invite.perm.input = false;
  invite.perm.clipboard = true;
  invite.session_limit_secs = 90;
  invite.note = "for Ala";
  // The text form of pp, shared by the SessionStarted and PermChanged cases; a change to either
  // must be made in both.
  const std::string p = R"({"input":true,"clipboard":false,"files":false,"files_from_host":false,"audio":false,"restart":false,"diag":true,"recording":false})";
  core::proto::Perm pp = perm(true, false);
  pp.diag = true;
  struct Case {
    core::host::HostEvent event;
    std::string json;
  } cases[] = {
      {ev::Registered{"123456789", std::nullopt}, R"({"type":"registered","id":"123456789","alias":null})"},
      {ev::Registered{"1", "ala@qv"}, R"({"type":"registered","id":"1","alias":"ala@qv"})"},
      {ev::SignalDisconnected{5}, R"({"type":"signal_disconnected","retry_in_secs":5})"},
      {ev::IncomingRequest{"s1", "111", "Ala", std::nullopt, true, "hi", invite},
       R"({"type":"incoming_request","session":"s1","from_id":"111","from_name":"Ala","from_alias":null,)"
       R"("alias_changed_recently":true,"message":"hi","via_invite":{"created_at":1700000000,)"
       R"("session_limit_secs":90,"input":false,"clipboard":true,"note":"for Ala"}})"},
      {ev::IncomingRequest{"s1", "111", "Ala", "ala@qv", false, std::nullopt, std::nullopt},
       R"({"type":"incoming_request","session":"s1","from_id":"111","from_name":"Ala","from_alias":"ala@qv",)"
       R"("alias_changed_recently":false,"message":null,"via_invite":null})"},
      {ev::SessionStarted{"s1", "Ala", "invite", "acct", pp, true, true},
       R"({"type":"session_started","session":"s1","from_name":"Ala","trusted":true,"perm":)" + p +
           R"(,"access":"invite"})"},
      {ev::PermChanged{"s1", pp}, R"({"type":"perm_changed","session":"s1","perm":)" + p + "}"},
      {ev::SessionEnded{"s1", "rejected"}, R"({"type":"session_ended","session":"s1","reason":"rejected"})"},
      {ev::Chat{"s1", "hej"}, R"({"type":"chat","session":"s1","text":"hej"})"},
      {ev::PermissionMissing{"accessibility"}, R"({"type":"permission_missing","kind":"accessibility"})"},
      {ev::Recording{"s1", "111", true}, R"({"type":"recording","session":"s1","from_id":"111","on":true})"},
      {ev::Transfer{"s1", 7, "from_host", "files", {{"a/b.txt", 10}, {"c", 0}}, 3, 10, "progress"},
       R"({"type":"transfer","session":"s1","id":7,"direction":"from_host","kind":"files",)"
       R"("files":[["a/b.txt",10],["c",0]],"done":3,"total":10,"state":"progress"})"},
      {ev::Wallpaper{"s1", true}, R"({"type":"wallpaper","session":"s1","hidden":true})"},
      {ev::SessionLimit{"s1", 60}, R"({"type":"session_limit","session":"s1","left_secs":60})"},
      {ev::SessionSummary{"s1", json::Value::parse(R"({"z":1,"a":[1.5,null]})")},
       R"({"type":"session_summary","session":"s1","summary":{"a":[1.5,null],"z":1}})"},
      {ev::InputGuardSuspicious{"s1"}, R"({"type":"input_guard_suspicious","session":"s1"})"},
      {ev::UpdateAvailable{"0.2.0"}, R"({"type":"update_available","version":"0.2.0"})"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the trace names
  // the case that failed.
  for (auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json::dump(UiEvent::from(c.event).to_json()), c.json);
  }
}

class PumpTest : public testing::Test {
 protected:
  AppState& st() { return *app_->state; }
  // Does the conversion and the handling in one direct call, so the effects can be checked on the
  // next line with no queue or loop involved.
  void feed(core::host::HostEvent e) { on_host_event(app_, UiEvent::from(std::move(e))); }

  core::asio::io_context io_;
  std::shared_ptr<test::FakeWindows> windows_ = std::make_shared<test::FakeWindows>();
  std::shared_ptr<test::CountedSettings> settings_ = std::make_shared<test::CountedSettings>();
  std::shared_ptr<test::CountedPasses> passes_ = std::make_shared<test::CountedPasses>();
  // Must stay below the four members above: its initialiser calls ports(), which reads them, and
  // members are initialised in declaration order.
  AppHandle app_ = std::make_shared<App>(ports());

  AppPorts ports() {
    auto p = test::fake_ports(io_.get_executor(), nullptr, windows_);
    // The fixture keeps its own pointers to these two ports, so the tests can read the counts
    // while the app uses the same objects.
    p.settings = settings_;
    p.updates = passes_;
    return p;
  }
  int saves() const { return settings_->saves; }
};

// The save count follows the device ID, not the number of registrations. The first ID gives 1, the
// same ID with a new alias after a disconnect updates the status but stays at 1, and a different
// ID gives 2.
TEST_F(PumpTest, RegisteredSetsStatusAndSavesOnlyANewId) {
  feed(ev::Registered{"123456789", std::nullopt});
  EXPECT_EQ(st().status.get(), SignalStatus(Online{"123456789", std::nullopt}));
  EXPECT_EQ(st().config.get().device_id, "123456789");
  EXPECT_EQ(saves(), 1);
  feed(ev::SignalDisconnected{5});
  EXPECT_EQ(st().status.get(), SignalStatus(Offline{5}));
  feed(ev::Registered{"123456789", "ala@qv"});
  EXPECT_EQ(st().status.get(), SignalStatus(Online{"123456789", "ala@qv"}));
  EXPECT_EQ(saves(), 1);
  feed(ev::Registered{"987654321", std::nullopt});
  EXPECT_EQ(saves(), 2);
}

// The session ID holds a space, a slash and a non-ASCII letter to show its three forms. The window
// label drops them (accept-s1), the URL percent-encodes them as UTF-8 bytes (ż becomes %C5%BC),
// and the session table is keyed by the unchanged text.
TEST_F(PumpTest, RequestOpensFocusedWindowBeforeTheBroadcast) {
  feed(ev::IncomingRequest{"s 1/ż", "111", "Ala", std::nullopt, false, std::nullopt, std::nullopt});
  EXPECT_EQ(windows_->log(), (std::vector<std::string>{
                                 "open focused accept-s1 /accept.html?session=s%201%2F%C5%BC",
                                 "emit host-event"}));
  auto spec = windows_->specs().at(0);
  EXPECT_EQ(spec.title, "Orvane");
  EXPECT_TRUE(spec.background_throttling);
  EXPECT_EQ(std::tie(spec.width, spec.height, spec.min_width, spec.min_height),
            std::make_tuple(440, 680, 420, 560));
  ASSERT_EQ(st().sessions.get().count("s 1/ż"), 1u);
  EXPECT_FALSE(st().sessions.get().at("s 1/ż").active);
  // A second request for the same session replaces the entry and focuses the window.
  feed(ev::IncomingRequest{"s 1/ż", "222", "Ola", std::nullopt, false, "hi", std::nullopt});
  // Entries 0 and 1 are the open and the broadcast of the first request, so entry 2 is the first
  // effect of the second.
  EXPECT_EQ(windows_->log().at(2), "focus accept-s1");
  EXPECT_EQ(st().sessions.get().at("s 1/ż").from_name, "Ola");
  EXPECT_EQ(windows_->specs().size(), 1u);
}

// A window failure must not stop the handling: the session stays in the table and the page is
// still told.
TEST_F(PumpTest, ASessionWindowThatCannotBeMadeIsLoggedAndTheRestGoesOn) {
  windows_->open_failure = "no display";
  feed(ev::IncomingRequest{"s1", "111", "Ala", std::nullopt, false, std::nullopt, std::nullopt});
  EXPECT_EQ(windows_->log(), (std::vector<std::string>{"open failed accept-s1", "emit host-event"}));
  EXPECT_EQ(st().sessions.get().count("s1"), 1u);
  EXPECT_TRUE(test::logged("okno sesji s1: no display"));
}

// When a start meets a pending entry, the identity, message and invite come from the request,
// while active, perm and access come from the start.
TEST_F(PumpTest, StartOfAPendingRequestKeepsItsFields) {
  core::proto::Invite invite;
  invite.created_at = 5;
  feed(ev::IncomingRequest{"s1", "111", "Ala", "ala@qv", true, "hi", invite});
  // The name differs from the request's on purpose: "Ala" below proves that the start does not
  // overwrite it.
  feed(ev::SessionStarted{"s1", "Other", "attended", std::nullopt, perm(true, true), false, false});
  const auto info = st().sessions.get().at("s1");
  EXPECT_TRUE(info.active);
  EXPECT_EQ(info.from_id, "111");
  EXPECT_EQ(info.from_name, "Ala");
  EXPECT_EQ(info.from_alias, "ala@qv");
  EXPECT_EQ(info.message, "hi");
  ASSERT_TRUE(info.via_invite);
  EXPECT_EQ(info.via_invite->created_at, 5u);
  EXPECT_EQ(info.perm, perm(true, true));
  EXPECT_EQ(info.access, "attended");
  EXPECT_EQ(windows_->specs().size(), 1u);  // the request's window, no second one
}

// With no pending entry the start creates one itself. SessionStarted carries no caller ID, so
// from_id stays empty.
TEST_F(PumpTest, StartWithoutARequestOpensAnUnfocusedWindow) {
  feed(ev::SessionStarted{"s2", "Ala", "trusted", std::nullopt, perm(false, true), true, false});
  EXPECT_EQ(windows_->log(), (std::vector<std::string>{"open unfocused accept-s2 /accept.html?session=s2",
                                                       "emit host-event"}));
  const auto info = st().sessions.get().at("s2");
  EXPECT_EQ(info.from_id, "");
  EXPECT_TRUE(info.active);
  EXPECT_EQ(info.access, "trusted");
}

// A change or an end for an unknown session must not create an entry. The same two events on a
// known session then replace its permissions and remove it.
TEST_F(PumpTest, UnknownSessionsChangeNothingAndAreStillBroadcast) {
  feed(ev::PermChanged{"nope", perm(true, true)});
  feed(ev::SessionEnded{"nope", "closed"});
  EXPECT_TRUE(st().sessions.get().empty());
  EXPECT_EQ(windows_->emitted().size(), 2u);
  feed(ev::SessionStarted{"s1", "Ala", "trusted", std::nullopt, perm(false, false), true, false});
  feed(ev::PermChanged{"s1", perm(true, false)});
  EXPECT_EQ(st().sessions.get().at("s1").perm, perm(true, false));
  feed(ev::SessionEnded{"s1", "closed"});
  EXPECT_TRUE(st().sessions.get().empty());
  EXPECT_EQ(active_count(app_), 0u);
}

TEST_F(PumpTest, UpdateAvailableStartsOnePass) {
  // Drops earlier log lines, so the match below can come from this event alone.
  test::clear_log();
  feed(ev::UpdateAvailable{"0.2.0"});
  EXPECT_EQ(passes_->passes, 1);
  EXPECT_TRUE(test::logged("aktualizacja: serwer ogłosił 0.2.0"));
  EXPECT_EQ(windows_->emitted().back().name, "host-event");
}

TEST_F(PumpTest, ActiveCountAndNotifyAll) {
  feed(ev::SessionStarted{"a", "A", "trusted", std::nullopt, perm(false, false), true, false});
  feed(ev::SessionStarted{"b", "B", "trusted", std::nullopt, perm(false, false), true, false});
  feed(ev::IncomingRequest{"c", "1", "C", std::nullopt, false, std::nullopt, std::nullopt});
  windows_->add("viewer-");
  windows_->add("viewer-2");
  // Sessions a and b plus the two viewer windows make 4. The pending request c does not count, nor
  // do the accept windows opened for the sessions.
  EXPECT_EQ(active_count(app_), 4u);

  // Without a host nothing is sent; with one, a chat per active session only.
  notify_all(app_, "update soon");
  auto [tx, rx] = core::runtime::make_queue<core::host::HostCmd>();
  st().host.set(core::host::HostHandle(tx));
  notify_all(app_, "update soon");
  std::vector<std::string> to;
  while (auto cmd = rx.try_recv()) {
    auto* chat = std::get_if<core::host::cmd::SendChat>(&*cmd);
    // Each queued command must be a chat; the assertion ends the test before a null pointer is
    // read.
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->text, "update soon");
    to.push_back(chat->session);
  }
  // Compares order as well as membership, and c is absent because its request was never started.
  EXPECT_EQ(to, (std::vector<std::string>{"a", "b"}));
}

TEST_F(PumpTest, PumpHandlesQueuedEventsInOrderThenEnds) {
  auto [tx, rx] = core::runtime::make_queue<core::host::HostEvent>();
  tx.send(ev::Registered{"1", std::nullopt});
  tx.send(ev::IncomingRequest{"s", "1", "A", std::nullopt, false, std::nullopt, std::nullopt});
  tx.send(ev::SessionEnded{"s", "closed"});
  // Closes the queue before the pump has run, so the pump must still handle the three waiting
  // events and then return.
  tx.reset();
  bool ended = false;
  core::asio::co_spawn(io_, host_event_pump(app_, std::move(rx)), [&](std::exception_ptr) { ended = true; });
  io_.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(app_->pumps(), 0);
  const auto emitted = windows_->emitted();
  // Stops the test here if the count is wrong, since the lines below index the list.
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_NE(emitted[0].payload.find("\"registered\""), std::string::npos);
  EXPECT_NE(emitted[1].payload.find("\"incoming_request\""), std::string::npos);
  EXPECT_NE(emitted[2].payload.find("\"session_ended\""), std::string::npos);
  // Also depends on order: had the end been handled before the request, it would have found no
  // session and the entry would remain.
  EXPECT_TRUE(st().sessions.get().empty());
}

}  // namespace
}  // namespace vxr::app
