/*
 * Feeds JSON control messages to a session's shared state and checks what comes out: commands for
 * the session, notes for the host, input injected into an in-memory platform, and log lines. Most
 * tests call the message handler directly and then drain the queued input, all on one thread; the
 * flood test runs the real reader coroutine over a channel queue instead. What a message may do
 * depends on the permissions and hello state in Shared, which the tests set by hand. Time is a
 * manual clock, so intervals are exact.
 */
#include "session/control.h"

#include "session/engine.h"
#include "runtime/task.h"

#include "log_capture.h"
#include "memory_platform.h"
#include "perms.h"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vxr::core::session {
namespace {

using namespace std::chrono_literals;
using proto::Perm;

// Members are built in the order they are declared, and shared takes the platform, stamps, both
// queues' senders and the clock, so it has to stay below them.
class ControlTest : public ::testing::Test {
 protected:
  ControlTest() {
    platform->set_screens({{0, 1920, 1080, "Display 1"}});
    test::clear_log();
    // The first entry is reported as the offer's fingerprints, the second as the answer's.
    shared.fingerprints = {"sha-256 AA", "sha-256 BB"};
  }
  // Writes the permission straight into the cell, so no command or note appears that a test would
  // have to account for.
  void authorise(Perm p) { shared.perm->perm = p; }
  // The handler only queues input; injecting is a separate step. The loop repeats it until nothing
  // is left, so a test sees the effect of a message as soon as send() returns.
  void send(std::string_view text) {
    on_control_message(shared, text, cmds.first);
    while (inject_next(shared, cmds.first)) {
    }
  }
  // Empties the queue: a second call returns only what came in between. notes() works the same
  // way.
  std::vector<SessionCmd> commands() {
    std::vector<SessionCmd> out;
    while (auto c = cmds.second.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  std::vector<SessionNote> notes() {
    std::vector<SessionNote> out;
    while (auto n = note_q.second.try_recv()) out.push_back(std::move(*n));
    return out;
  }

  std::shared_ptr<test::MemoryPlatform> platform = std::make_shared<test::MemoryPlatform>();
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::pair<runtime::Sender<proto::SignalOut>, runtime::Receiver<proto::SignalOut>> signal_q =
      runtime::make_queue<proto::SignalOut>();
  std::pair<NoteSender, NoteReceiver> note_q = runtime::make_queue<SessionNote>();
  std::pair<CmdSender, CmdReceiver> cmds = runtime::make_queue<SessionCmd>();
  // Records the wall time reported for each injected event.
  struct Stamps : InputReport {
    std::vector<uint64_t> times;
    void injected(uint64_t unix_ms) override { times.push_back(unix_ms); }
  };
  std::shared_ptr<Stamps> stamps = std::make_shared<Stamps>();
  Shared shared{"s1", "123456789", platform, test::MemoryPlatform::services(platform, stamps),
                std::make_shared<PermCell>(), signal_q.first, note_q.first, clock};
  const Perm all = vxr::test::kAll;
};

constexpr const char* kNotice = "sesja s1: wejscie odrzucone - brak uprawnienia (perm None)";

// Key-ups, moves, chat, clipboard text and file offers are dropped without a word. Key-downs,
// button presses and wheel steps are dropped too, but share one notice that is logged at most
// every three seconds.
TEST_F(ControlTest, BeforeAuthorisationOnlyHelloAndPakeCountAndKeyDownsNoticeEveryThreeSeconds) {
  send(R"({"t":"mm","x":0.5,"y":0.5})");
  send(R"({"t":"ku","code":"KeyA","mods":[]})");
  send(R"({"t":"chat","text":"hi"})");
  send(R"({"t":"clip","text":"x"})");
  send(R"({"t":"files_offer","id":3,"files":[]})");
  EXPECT_TRUE(test::log_lines().empty());
  for (int i = 0; i < 10; ++i) send(R"({"t":"kd","code":"KeyA","mods":[]})");
  EXPECT_EQ(test::log_lines().size(), 1u);
  EXPECT_TRUE(test::logged(kNotice));
  // The notice was logged at 0 ms. At 2900 ms the button press is still silent; 100 ms later, at
  // exactly 3000 ms, the wheel step logs the second line.
  clock->advance(2900ms);
  send(R"({"t":"mb","b":0,"d":true})");
  EXPECT_EQ(test::log_lines().size(), 1u);
  clock->advance(100ms);
  send(R"({"t":"wh","dx":0,"dy":1})");
  EXPECT_EQ(test::log_lines().size(), 2u);
  EXPECT_TRUE(platform->injected().empty());
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(notes().empty());
  EXPECT_TRUE(shared.texts_to_put.empty());
  EXPECT_EQ(shared.last_text, std::nullopt);
}

TEST_F(ControlTest, FirstHelloOnlyPasswordDiscardedPakeOnceAfterHello) {
  send(R"({"t":"pake","msg":"early","confirm":"c"})");  // before any hello: does not use the reply up
  // The password is dropped with a warning, but the hello itself still counts.
  send(R"({"t":"hello","password":"tajne","pake":true,"name":"v"})");
  EXPECT_TRUE(test::logged("sesja s1: jawne haslo w hello odrzucone (tylko PAKE)"));
  // A second hello gives no note. The note checked below has pake set, so it comes from the first.
  send(R"({"t":"hello","pake":false,"name":"v"})");
  send(R"({"t":"pake","msg":"m1","confirm":"c1"})");
  send(R"({"t":"pake","msg":"m2","confirm":"c2"})");
  auto n = notes();
  ASSERT_EQ(n.size(), 2u);
  auto& h = std::get<note::Hello>(n[0]);
  EXPECT_EQ(h.offer_fingerprints, "sha-256 AA");
  EXPECT_EQ(h.answer_fingerprints, "sha-256 BB");
  EXPECT_EQ(h.viewer_key, std::nullopt);
  EXPECT_TRUE(h.pake);
  EXPECT_EQ(std::get<note::PakeReply>(n[1]).msg, "m1");

  test::clear_log();
  send(R"({"t":"hello","password":"","pake":false,"name":"v"})");  // empty password: no warning
  EXPECT_TRUE(test::log_lines().empty());
  authorise(all);
  // Clears the other reason for ignoring a hello, so that the empty result can only come from the
  // authorisation.
  shared.hello_seen = false;
  send(R"({"t":"hello","pake":false,"name":"v"})");  // authorised: ignored
  EXPECT_TRUE(notes().empty());
}

TEST_F(ControlTest, AuthorisedMessagesBecomeCommandsNotesAndPlatformCalls) {
  authorise(all);
  send(R"({"t":"screen","id":1})");
  // "all" wins over an id given with it: this selects -1, not 2.
  send(R"({"t":"select_display","all":true,"id":2})");
  // Neither all nor an id: no command comes of it, which is why the next selection is c[2].
  send(R"({"t":"select_display","all":false})");
  send(R"({"t":"select_display","all":false,"id":0})");
  send(R"({"t":"quality"})");
  send(R"({"t":"files_cancel","id":5,"reason":"user"})");
  send(R"({"t":"resize_request","w":1280,"h":720,"restore":false})");
  send(R"({"t":"wallpaper"})");
  send(R"({"t":"chat","text":"czesc"})");
  send(R"({"t":"clip","text":"od podgladu"})");
  // An empty text is ignored: it neither joins texts_to_put nor replaces last_text.
  send(R"({"t":"clip","text":""})");
  send(R"({"t":"cad"})");
  auto c = commands();
  // Twelve messages give seven commands. The chat becomes a note, the first clip goes into the
  // shared state, cad goes to the platform, and the incomplete selection and the empty clip give
  // nothing.
  ASSERT_EQ(c.size(), 7u);
  EXPECT_EQ(std::get<cmd::SelectDisplay>(c[0]).index, 1);
  EXPECT_EQ(std::get<cmd::SelectDisplay>(c[1]).index, -1);
  EXPECT_EQ(std::get<cmd::SelectDisplay>(c[2]).index, 0);
  EXPECT_EQ(std::get<cmd::Quality>(c[3]).request, quality::Request{});
  EXPECT_EQ(std::get<cmd::FilesCancel>(c[4]).id, 5u);
  EXPECT_TRUE(std::get<cmd::Resize>(c[5]).w == 1280 && !std::get<cmd::Resize>(c[5]).restore);
  EXPECT_EQ(std::get<cmd::Wallpaper>(c[6]).hide, std::nullopt);
  auto n = notes();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(std::get<note::Chat>(n[0]).text, "czesc");
  // The viewer's text: recorded at once, put on the pasteboard by the
  // session's own task.
  EXPECT_EQ(shared.texts_to_put, std::deque<std::string>{"od podgladu"});
  EXPECT_EQ(shared.last_text, "od podgladu");
  EXPECT_FALSE(shared.text_read_current(0));
  EXPECT_TRUE(test::logged("cad: unsupported"));
}

// The offer is not just dropped: it becomes a RefuseOffer command with the same id, so that the
// viewer can be told why. files_get passes with the same permissions.
TEST_F(ControlTest, FilesOfferWithoutPermissionIsRefusedOthersForwarded) {
  Perm p = all;
  p.files = false;
  authorise(p);
  send(R"({"t":"files_offer","id":7,"files":[]})");
  send(R"({"t":"files_get","id":8})");
  EXPECT_TRUE(
      test::logged("sesja s1: oferta plikow 7 od podgladu odrzucona - brak uprawnienia files"));
  auto c = commands();
  ASSERT_EQ(c.size(), 2u);
  auto& r = std::get<cmd::RefuseOffer>(c[0]);
  EXPECT_EQ(r.reason, "no_permission");
  EXPECT_EQ(r.id, 7u);
  EXPECT_EQ(std::get<cmd::FilesGet>(c[1]).id, 8u);
}

TEST_F(ControlTest, InputIsInjectedAndBytesAreReadLikeText) {
  authorise(all);
  std::string raw = R"({"t":"mb","b":0,"d":true})";
  send(raw);
  // Written with escapes because a raw string literal would keep \xff as four characters instead
  // of one byte.
  send("{\"t\":\"chat\",\"text\":\"\xff\xfe\"}");  // not UTF-8: dropped
  send("nonsense");
  ASSERT_EQ(platform->injected().size(), 1u);
  EXPECT_EQ(platform::to_text(platform->injected()[0]),
            platform::to_text(platform::MouseButton{0, true}));
  // The host hears of it, at the session clock's wall time.
  EXPECT_EQ(stamps->times, std::vector<uint64_t>{static_cast<uint64_t>(clock->unix_millis())});
  EXPECT_TRUE(notes().empty());
}

// A flood read in one go: the chat behind it is carried out, and what is
// injected is bounded by the reads, not by the flood (moves collapse into
// the newest, other input beyond the queue's bound is dropped).
TEST_F(ControlTest, AFloodOfInputNeitherHoldsBackTheChatNorQueuesWithoutBound) {
  constexpr int kFlood = 100000;
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    std::string (*message)(int i);
    std::string last;  // the last event injected
  };
  const Case cases[] = {
      {"moves", [](int i) { return fmt::format(R"({{"t":"mm","x":{},"y":0.5}})", i / double(kFlood)); },
       platform::to_text(platform::MouseMove{(kFlood - 1) / double(kFlood), 0.5})},
      {"wheel steps", [](int) { return std::string(R"({"t":"wh","dx":0,"dy":1})"); },
       platform::to_text(platform::Wheel{0, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::clear_log();
    // A new platform and a new Shared for each case, so the injected events count from zero. The
    // note queue is the fixture's and is emptied by notes() in each round.
    auto flood_platform = std::make_shared<test::MemoryPlatform>();
    flood_platform->set_screens({{0, 1920, 1080, "Display 1"}});
    auto s = std::make_shared<Shared>("s1", "123456789", flood_platform,
                                      test::MemoryPlatform::services(flood_platform, stamps),
                                      std::make_shared<PermCell>(), signal_q.first, note_q.first, clock);
    s->perm->perm = all;
    auto [tx, rx] = runtime::make_queue<webrtc::ChannelEvent>();
    // The whole flood and the chat are queued before the reader starts, so it finds them all
    // waiting.
    for (int i = 0; i < kFlood; ++i) tx.send(webrtc::TextMessage{c.message(i)});
    tx.send(webrtc::TextMessage{R"({"t":"chat","text":"after the flood"})"});
    boost::asio::io_context io;
    runtime::spawn(io.get_executor(), read_control(s, std::move(rx), cmds.first), "control-test");
    // Until the reader waits for more: all read, the queue injected.
    while (io.poll() > 0) {
    }
    // Sent only after the reader has run dry. It ends the reader, which lets io.run() return, and
    // it gives the second note.
    tx.send(webrtc::ChannelClosed{});
    // Polling may have left the context stopped for lack of work; run() would then return without
    // doing anything.
    io.restart();
    io.run();

    auto n = notes();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(std::get<note::Chat>(n[0]).text, "after the flood");
    EXPECT_EQ(std::get<note::Closed>(n[1]).reason, "closed");
    const auto& injected = flood_platform->injected();
    ASSERT_FALSE(injected.empty());
    // 100000 / 256 is 390 in integer division, so the limit is 398 events on top of a full input
    // queue.
    EXPECT_LE(injected.size(), kFlood / 256 + kMaxQueuedInput + 8);
    // The newest move has to survive the collapsing: x is 99999 / 100000. fmt prints a double so
    // that it reads back as the same value, which makes the text comparison exact.
    EXPECT_EQ(platform::to_text(injected.back()), c.last);
  }
}

TEST_F(ControlTest, ClosedNoteOnlyOnce) {
  // The first reason stays; a later close does not add a note or change it.
  shared.note_closed("failed");
  shared.note_closed("closed");
  auto n = notes();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(std::get<note::Closed>(n[0]).reason, "failed");
}

}  // namespace
}  // namespace vxr::core::session
