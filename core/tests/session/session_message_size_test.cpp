// Received messages over the 65,536-byte channel limit: dropped where they
// enter the session, with one warning per channel, on the control channel
// and on any other channel the session reads.
#include "session/engine.h"
#include "session/channel.h"

#include "fake_webrtc.h"
#include "log_capture.h"
#include "session_harness.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using namespace vxr::test::session_harness;
using namespace std::chrono_literals;

// A chat message of exactly `size` bytes.
std::string chat_of_size(size_t size) {
  // Head and tail take 20 and 2 bytes, so `size` must be at least 22, or the unsigned subtraction
  // below wraps round.
  const std::string head = R"({"t":"chat","text":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(SessionMessageSize, ControlMessagesOverTheLimitAreDroppedWithOneWarning) {
  vxr::test::clear_log();
  Harness h;
  auto control = h.connect();
  // Chat from a viewer who is not authorised is dropped at the gate, so no note would arrive
  // without this.
  h.cmds.send(s::cmd::Authorized{perm()});
  // The first size is exactly at the limit and must pass; the other three are over it.
  for (size_t size : {size_t{65536}, size_t{65537}, size_t{1} << 20, size_t{70000}}) {
    control->deliver(chat_of_size(size));
  }
  // Delivered last as a marker: once its three-letter text shows up, the messages before it have
  // been dealt with.
  control->deliver(R"({"t":"chat","text":"end"})");
  std::vector<size_t> chats;
  ASSERT_TRUE(eventually([&] {
    // notes() returns everything seen so far, so each poll starts the list again.
    chats.clear();
    for (auto& n : h.notes())
      if (auto* c = std::get_if<s::note::Chat>(&n)) chats.push_back(c->text.size());
    return !chats.empty() && chats.back() == 3;
  }, 30000ms));
  // The note carries only the text, 22 bytes less than the message: 65,514.
  EXPECT_EQ(chats, (std::vector<size_t>{65536 - 22, 3}));
  size_t warnings = 0;
  for (const auto& l : vxr::test::log_lines())
    warnings += l.message.starts_with("kanal control: wiadomosc ponad 65536 bajtow");
  EXPECT_EQ(warnings, 1u);
}

TEST(SessionMessageSize, OtherChannelsDropTextAndBinaryOverTheLimit) {
  vxr::test::clear_log();
  auto channel = std::make_shared<vxr::test::FakeDataChannel>("clip-bin");
  s::WebrtcDataChannel reader(channel, channel->take_events());
  channel->viewer_sends_binary(std::vector<uint8_t>(65536, 1));
  channel->viewer_sends_binary(std::vector<uint8_t>(65537, 2));
  channel->viewer_sends_binary(std::vector<uint8_t>(size_t{1} << 20, 3));
  channel->viewer_sends_text(std::string(70000, 'h'));  // a 70,000-byte header
  channel->viewer_sends_text("small");
  // Makes recv() return nothing once the messages are read, which ends the loop below.
  channel->viewer_closes();

  std::vector<size_t> got;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, [&]() -> vxr::core::runtime::Task<void> {
    while (auto m = co_await reader.recv()) {
      if (auto* b = std::get_if<vxr::core::clip::ChannelBinary>(&*m)) got.push_back(b->data.size());
      if (auto* t = std::get_if<vxr::core::clip::ChannelText>(&*m)) got.push_back(t->text.size());
    }
  }, boost::asio::detached);
  io.run();
  // Only the binary message at the limit and the five letters of "small" come through.
  EXPECT_EQ(got, (std::vector<size_t>{65536, 5}));
  size_t warnings = 0;
  for (const auto& l : vxr::test::log_lines())
    warnings += l.message.starts_with("kanal clip-bin: wiadomosc ponad 65536 bajtow");
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
