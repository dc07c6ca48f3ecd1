// The fixture of the clip session tests: one session's ClipState on a
// memory platform, both channels as in-memory pairs, and a viewer driver.
// As in the session engine, everything that touches the state runs on one
// strand: run, spawn and on_strand put the test's calls there, while the
// viewer reads its ends on the other threads of the pool.
#pragma once

#include "clip/clipsession/clipsession.h"

#include "png/png.h"
#include "log_capture.h"
#include "memory_channel.h"
#include "memory_platform.h"
#include "perms.h"
#include "runtime/task.h"
#include "session/watch_clipboard.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/resource.h>
#include <sys/stat.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <future>

namespace cs = vxr::core::clipsession;
namespace cx = vxr::core::clipxfer;
namespace rt = vxr::core::runtime;
namespace ss = vxr::core::session;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using vxr::test::TempDir;
using namespace std::chrono_literals;

namespace clip_test {

inline std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

inline std::string sha_hex(const std::vector<uint8_t>& data) {
  cx::Sha256 h;
  h.update(data);
  return h.finish_hex();
}

// The viewer's side of one session: records what the host sends on both
// channels and lets a test wait for it.
class Viewer {
 public:
  struct Blob {
    json header;
    std::vector<size_t> pieces;
    std::vector<uint8_t> data;
    std::optional<json> end;  // blob_end or blob_abort
  };

  void start(asio::any_io_executor ex, std::shared_ptr<vxr::test::MemoryChannel> ctl,
             std::shared_ptr<vxr::test::MemoryChannel> bin) {
    ctl_ = ctl;
    bin_ = bin;
    asio::co_spawn(ex, read_ctl(ctl), asio::detached);
    asio::co_spawn(ex, read_bin(bin), asio::detached);
  }

  std::vector<json> ctl() {
    std::lock_guard lock(mutex_);
    return ctl_msgs_;
  }
  std::vector<Blob> blobs() {
    std::lock_guard lock(mutex_);
    return blobs_;
  }
  std::vector<json> ctl_of(const std::string& t) {
    std::vector<json> out;
    for (auto& m : ctl()) {
      if (m["t"] == t) out.push_back(m);
    }
    return out;
  }
  // Waits (up to 10 s) until `pred` holds.
  template <class P>
  bool wait(P pred) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool wait_ctl(const std::string& t, size_t n = 1) {
    return wait([&] { return ctl_of(t).size() >= n; });
  }
  bool wait_ended_blobs(size_t n) {
    return wait([&] {
      auto b = blobs();
      return b.size() >= n && std::all_of(b.begin(), b.begin() + n, [](auto& x) { return x.end; });
    });
  }

 private:
  rt::Task<void> read_ctl(std::shared_ptr<vxr::test::MemoryChannel> ch) {
    while (auto m = co_await ch->recv()) {
      auto& t = std::get<vxr::core::clip::ChannelText>(*m);
      std::lock_guard lock(mutex_);
      ctl_msgs_.push_back(json::parse(t.text));
    }
  }
  rt::Task<void> read_bin(std::shared_ptr<vxr::test::MemoryChannel> ch) {
    while (auto m = co_await ch->recv()) {
      std::lock_guard lock(mutex_);
      if (auto* t = std::get_if<vxr::core::clip::ChannelText>(&*m)) {
        auto j = json::parse(t->text);
        if (j["t"] == "blob") {
          blobs_.push_back(Blob{j, {}, {}, {}});
        } else if (!blobs_.empty()) {
          blobs_.back().end = j;
        }
      } else {
        auto& d = std::get<vxr::core::clip::ChannelBinary>(*m).data;
        blobs_.back().pieces.push_back(d.size());
        blobs_.back().data.insert(blobs_.back().data.end(), d.begin(), d.end());
      }
    }
  }

  std::mutex mutex_;
  std::vector<json> ctl_msgs_;
  std::vector<Blob> blobs_;
  std::shared_ptr<vxr::test::MemoryChannel> ctl_, bin_;
};

class ClipSession : public testing::Test {
 protected:
  void SetUp() override {
    vxr::test::clear_log();
    clock_ = make_clock();
    perm_->perm = vxr::test::kAttended;
    clip_ = make_state("sess-1");
    auto [hc, vc] = vxr::test::make_channel_pair();
    auto [hb, vb] = vxr::test::make_channel_pair();
    host_ctl_ = hc, viewer_ctl_ = vc, host_bin_ = hb, viewer_bin_ = vb;
    on_strand([&] {
      clip_->set_control(host_ctl_);
      clip_->set_clip_bin(host_bin_);
    });
    spawn(cs::ClipState::recv_loop(clip_, host_bin_));
    viewer_.start(io_.get_executor(), viewer_ctl_, viewer_bin_);
  }
  void TearDown() override {
    on_strand([&] {
      shared_->closed = true;
      shared_->text_puts_end = true;
      if (shared_->text_wake) shared_->text_wake->notify();
    });
    run(clip_->close());
    viewer_ctl_->close();
    viewer_bin_->close();
    host_ctl_->close();
    host_bin_->close();
    io_.join();
    pool_.join();
    EXPECT_EQ(host_ctl_->oversized() + host_bin_->oversized(), 0u);
  }

  std::shared_ptr<cs::ClipState> make_state(std::string id) {
    cs::ClipEnv env;
    env.pool = &pool_;
    env.clock = clock_;
    env.receive_base = tmp_ / "base";
    env.free_space = [this](const fs::path&) -> std::optional<uint64_t> { return free_.load(); };
    env.session_quota = quota_;
    env.session_entries = session_entries_;
    env.viewer_text = [this](std::string text) { shared_->take_viewer_blob_text(std::move(text)); };
    return cs::ClipState::create(std::move(id), platform_, perm_,
                                 [this](cs::TransferNote n) {
                                   std::lock_guard lock(notes_mutex_);
                                   notes_.push_back(std::move(n));
                                   return true;
                                 },
                                 std::move(env));
  }

  // Runs `task` on the state's strand and waits for its result.
  template <class T>
  T run(rt::Task<T> task) {
    return asio::co_spawn(strand_, std::move(task), asio::use_future).get();
  }
  // Starts `task` on the state's strand. From the strand itself (a send
  // hook) it runs at once up to its first wait, as a nested call would.
  void spawn(rt::Task<void> task) { rt::spawn(strand_, std::move(task), "clip-test"); }
  // Runs `f` on the state's strand (the session's, in the engine) and
  // returns what it returns.
  template <class F>
  auto on_strand(F f) -> std::invoke_result_t<F&> {
    std::packaged_task<std::invoke_result_t<F&>()> job(std::move(f));
    auto result = job.get_future();
    asio::post(strand_, [&job] { job(); });
    return result.get();
  }
  // The state's small operations, called as the engine calls them.
  fs::path incoming_root(uint32_t id) {
    return on_strand([&] { return clip_->incoming_root(id); });
  }
  void approve(uint32_t id, bool allow) {
    on_strand([&] { clip_->approve(id, allow); });
  }
  std::vector<cs::ClipState::LogEntry> take_log() {
    return on_strand([&] { return clip_->take_log(); });
  }
  cs::Sink open_sink(std::string_view kind, uint64_t size) {
    return on_strand([&] { return clip_->open_sink(kind, size, std::nullopt, std::nullopt); });
  }
  vxr::core::proto::Perm perm() {
    return on_strand([&] { return clip_->perm(); });
  }
  void set_auto_approve(bool on) {
    on_strand([&] { clip_->set_auto_approve(on); });
  }
  void set_perm(std::optional<vxr::core::proto::Perm> perm) {
    on_strand([&] { perm_->perm = perm; });
  }
  void set_perm(bool clipboard, bool files, bool from_host) {
    set_perm(vxr::core::proto::Perm{
        .input = true, .clipboard = clipboard, .files = files, .files_from_host = from_host});
  }
  void start_watcher() {
    shared_->platform = platform_;
    shared_->perm = perm_;
    shared_->clip = clip_;
    run(clip_->init_last());
    spawn(ss::watch_clipboard(host_ctl_, shared_));
    spawn(ss::put_viewer_texts(shared_, pool_));
  }
  // As the control handler takes the viewer's "clip".
  void viewer_copies_text(std::string text) {
    on_strand([&] { shared_->queue_viewer_text(std::move(text)); });
  }
  // Whether the strand runs other work within a few seconds.
  bool strand_free() {
    auto answer = std::make_shared<std::promise<void>>();
    auto done = answer->get_future();
    asio::post(strand_, [answer] { answer->set_value(); });
    return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }
  std::vector<cs::TransferNote> notes() {
    std::lock_guard lock(notes_mutex_);
    return notes_;
  }
  std::vector<std::string> note_states(uint32_t id) {
    std::vector<std::string> out;
    for (auto& n : notes()) {
      if (n.id == id && n.state != "progress") out.push_back(n.state);
    }
    return out;
  }
  bool wait_note(uint32_t id, const std::string& state) {
    return viewer_.wait([&] {
      auto s = note_states(id);
      return std::find(s.begin(), s.end(), state) != s.end();
    });
  }

  // accept_offer keeps running while its offer waits for files (it watches
  // for a stalled viewer): start it and wait for its first answer.
  void accept_now(uint32_t id, std::vector<cx::FileEntry> entries) {
    spawn(cs::ClipState::accept_offer(clip_, id, std::move(entries)));
    ASSERT_TRUE(viewer_.wait([&] {
      for (auto& m : viewer_.ctl()) {
        if (!m.contains("id") || m["id"] != id) continue;
        if (m["t"] == "files_get" || m["t"] == "files_cancel") return true;
        if (m["t"] == "xfer" && m["state"] == "done") return true;
      }
      return false;
    }));
  }

  // The viewer's side of a viewer-to-host transfer.
  void viewer_sends_blob(uint32_t blob, const std::string& kind, const std::vector<uint8_t>& data,
                         std::optional<uint32_t> offer, std::optional<uint32_t> i,
                         std::optional<std::string> sha = std::nullopt) {
    run(viewer_bin_->send_text(cx::BinMsg{cx::BinMsg::Blob{blob, kind, data.size(), offer, i}}.to_json()))
        .value();
    for (size_t at = 0; at < data.size(); at += 65536) {
      size_t n = std::min<size_t>(65536, data.size() - at);
      run(viewer_bin_->send_binary({data.begin() + at, data.begin() + at + n})).value();
    }
    run(viewer_bin_->send_text(
            cx::BinMsg{cx::BinMsg::BlobEnd{blob, sha.value_or(sha_hex(data))}}.to_json()))
        .value();
  }

  // A blob header on the bin channel for an offer the session never had: the
  // host takes it without a word but logs it, and it takes the channel's
  // messages in order, so once this is logged the ones before are handled.
  bool bin_mark() {
    const uint32_t blob = ++marks_;
    run(viewer_bin_->send_text(cx::BinMsg{cx::BinMsg::Blob{blob, "file", 0, kMarkOffer, 0}}.to_json()))
        .value();
    const auto line = "schowek: blob " + std::to_string(blob) + " (oferta " + std::to_string(kMarkOffer);
    return viewer_.wait([&] { return vxr::test::logged_containing(line); });
  }
  // A mark the host sends on the control channel after what it sent before.
  bool ctl_mark() {
    run(host_ctl_->send_text(R"({"t":"mark"})")).value();
    return viewer_.wait_ctl("mark", ++ctl_marks_);
  }

  TempDir tmp_;
  static constexpr uint32_t kMarkOffer = 999'999;
  uint32_t marks_ = 100'000;
  size_t ctl_marks_ = 0;
  // Two threads: the viewer's readers run beside the state's strand.
  asio::thread_pool io_{2};
  // Held as the engine holds its session's strand: one shared executor that
  // every task's copy refers to, released here after the pool has stopped.
  rt::Executor strand_ = asio::make_strand(io_.get_executor());
  rt::BlockingPool pool_{2};
  virtual std::shared_ptr<const rt::Clock> make_clock() { return std::make_shared<rt::ScaledClock>(100.0); }
  std::shared_ptr<const rt::Clock> clock_;
  std::shared_ptr<vxr::test::MemoryPlatform> platform_ = std::make_shared<vxr::test::MemoryPlatform>();
  cs::PermCellPtr perm_ = std::make_shared<cs::PermCell>();
  std::atomic<uint64_t> free_{1ull << 40};
  uint64_t quota_ = cs::kSessionQuota;
  uint64_t session_entries_ = cs::kSessionEntries;
  std::shared_ptr<cs::ClipState> clip_;
  std::shared_ptr<vxr::test::MemoryChannel> host_ctl_, viewer_ctl_, host_bin_, viewer_bin_;
  std::shared_ptr<ss::ClipShared> shared_ = std::make_shared<ss::ClipShared>();
  Viewer viewer_;
  std::mutex notes_mutex_;
  std::vector<cs::TransferNote> notes_;
};

// The viewer's "files_cancel" for an offer, if one came.
inline std::optional<json> cancel_of(Viewer& v, uint32_t id) {
  for (auto& m : v.ctl_of("files_cancel")) {
    if (m["id"] == id) return m;
  }
  return std::nullopt;
}

// The states of an offer's "xfer" messages, in order.
inline std::vector<std::string> xfer_states(Viewer& v, uint32_t id) {
  std::vector<std::string> out;
  for (auto& m : v.ctl_of("xfer")) {
    if (m["id"] == id) out.push_back(m["state"]);
  }
  return out;
}

inline std::vector<cx::FileEntry> tree_entries() {
  return {{0, "D", 0, true}, {1, "D/a.txt", 5, false}, {2, "D/sub", 0, true},
          {3, "D/sub/b.bin", 70000, false}, {4, "top.txt", 0, false}};
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t k = 0; k < n; ++k) v[k] = static_cast<uint8_t>(k * 31 + seed);
  return v;
}

}  // namespace clip_test

