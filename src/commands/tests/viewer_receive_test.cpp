// The receive and read commands of the file bridge through the dispatcher,
// as a viewer page calls them: answered off the calling thread, one at a
// time in the order called, with a real bridge state writing and reading
// real files.
#include "app/tests/fake_ports.h"
#include "app/tests/fake_windows.h"
#include "bridge/dispatch.h"
#include "clipx/clipx.h"
#include "commands/viewer.h"
#include "memory_clipboard.h"
#include "temp_dir.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vxr::app {
namespace {

namespace stdfs = std::filesystem;

std::string sha_hex(std::string_view data) {
  core::clipxfer::Sha256 sha;
  sha.update({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  return sha.finish_hex();
}

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kWindow = "viewer-123456789-1";

class ViewerReceive : public testing::Test {
 protected:
  ViewerReceive() {
    clipx::Options o;
    o.clipboard = board_;
    o.receive_root = [this] { return std::expected<stdfs::path, std::string>(root()); };
    clipx_ = std::make_shared<clipx::ClipX>(std::move(o));
    register_viewer_commands(table_, clipx_);
  }
  ~ViewerReceive() override { pool_->join(); }

  stdfs::path root() const { return dir_.path() / "Orvane"; }

  // Calls a command with named arguments (JSON text) or a raw body for
  // offer `id`, file `i`; the answer is kept under the call's number.
  int call(const std::string& command, const std::string& args) {
    auto doc = core::json::parse(args);
    EXPECT_TRUE(doc) << args;
    return dispatch(Call{command, kWindow, std::move(*doc)});
  }
  int chunk(uint32_t id, uint64_t i, std::string bytes) {
    return chunk_with(fmt::format(R"({{"id":{},"i":{}}})", id, i), std::move(bytes));
  }
  // A chunk with the named arguments `args` (JSON text) beside its body.
  int chunk_with(const std::string& args, std::string bytes) {
    auto doc = core::json::parse(args);
    EXPECT_TRUE(doc) << args;
    return dispatch(Call{"clipx_recv_chunk", kWindow, RawBody{std::move(bytes), std::move(*doc)}});
  }
  int begin(uint32_t id, uint64_t size) {
    return call("clipx_recv_begin", fmt::format(R"({{"id":{},"files":[{{"i":0,"path":"f.bin","size":{}}}]}})", id, size));
  }
  int file_end(uint32_t id, const std::string& sha) {
    return call("clipx_recv_file_end", fmt::format(R"({{"id":{},"i":0,"sha256":"{}"}})", id, sha));
  }
  int cancel(uint32_t id) { return call("clipx_recv_cancel", fmt::format(R"({{"id":{}}})", id)); }

  int dispatch(Call c) {
    const int n = calls_++;
    const bool known = invoke_handler(app_, table_, std::move(c), [this, n](Outcome o) {
      std::lock_guard guard(mutex_);
      order_.push_back(n);
      threads_.emplace(n, std::this_thread::get_id());
      answers_.emplace(n, o ? std::string() : o.error());
      if (o) {
        if (auto* bytes = std::get_if<Bytes>(&*o)) {
          results_.emplace(n, bytes->data);
        } else {
          results_.emplace(n, std::get<core::json::Ordered>(*o).dump());
        }
      }
      answered_.notify_all();
    });
    EXPECT_TRUE(known);
    return n;
  }

  // Every call answered; each answer's failure text ("" for success).
  std::map<int, std::string> answers() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(answered_.wait_for(lock, std::chrono::seconds(20), [&] { return static_cast<int>(answers_.size()) == calls_; }))
        << answers_.size() << " of " << calls_ << " answered";
    return answers_;
  }
  std::vector<int> order() {
    std::lock_guard guard(mutex_);
    return order_;
  }
  std::string result(int n) {
    std::lock_guard guard(mutex_);
    return results_.count(n) ? results_.at(n) : std::string("(none)");
  }
  // The one received file of offer `id`, none when its folder is gone.
  std::optional<stdfs::path> received(uint32_t id) const {
    if (!stdfs::exists(root())) return std::nullopt;
    for (const auto& e : stdfs::directory_iterator(root())) {
      if (e.path().filename().string().ends_with("-" + std::to_string(id))) return e.path() / "f.bin";
    }
    return std::nullopt;
  }

  test::TempDir dir_;
  std::shared_ptr<test::MemoryClipboard> board_ = std::make_shared<test::MemoryClipboard>();
  core::asio::io_context io_;
  std::shared_ptr<core::runtime::BlockingPool> pool_ = std::make_shared<core::runtime::BlockingPool>(4);
  AppHandle app_ = std::make_shared<App>(test::fake_ports(io_.get_executor(), pool_));
  CommandTable table_;
  std::shared_ptr<clipx::ClipX> clipx_;
  std::mutex mutex_;
  std::condition_variable answered_;
  int calls_ = 0;
  std::vector<int> order_;
  std::map<int, std::string> answers_;
  std::map<int, std::string> results_;  // raw bytes, or the JSON answer's text
  std::map<int, std::thread::id> threads_;  // where each call was answered
};

// The page hands on up to four writes without waiting; here every call of a
// whole file is made before the first is answered.
TEST_F(ViewerReceive, CallsMadeAtOnceRunInTheirOrderAndTheFileIsWhole) {
  std::string whole;
  begin(1, 64 * 1000);
  for (int k = 0; k < 64; ++k) {
    std::string piece(1000, static_cast<char>('A' + k % 26));
    piece[0] = static_cast<char>(k);
    whole += piece;
    chunk(1, 0, piece);
  }
  file_end(1, sha_hex(whole));
  auto got = answers();
  for (const auto& [n, error] : got) EXPECT_EQ(error, "") << "call " << n;
  const auto seq = order();
  EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end())) << "answered out of order";
  ASSERT_TRUE(received(1));
  EXPECT_EQ(slurp(*received(1)), whole);
}

TEST_F(ViewerReceive, AFailedWriteStopsTheRestOfTheFile) {
  begin(2, 3000);
  const int first = chunk(2, 0, std::string(1000, 'a'));
  const int too_large = chunk(2, 0, std::string(2500, 'b'));  // past the declared size
  const int after = chunk(2, 0, std::string(1000, 'c'));      // would fit, but lands misplaced
  const int last = chunk(2, 0, std::string(1000, 'd'));
  const int end = file_end(2, sha_hex(std::string(1000, 'a') + std::string(1000, 'c') + std::string(1000, 'd')));
  auto got = answers();
  EXPECT_EQ(got[first], "");
  EXPECT_EQ(got[too_large], "too_large");
  EXPECT_EQ(got[after], "too_large");
  EXPECT_EQ(got[last], "too_large");
  EXPECT_EQ(got[end], "checksum");
  ASSERT_TRUE(received(2));
  EXPECT_FALSE(stdfs::exists(*received(2))) << "a file that failed its check is removed";
}

// A cancel called after some writes runs after them and before the writes
// called after it; a new receive of the same offer gets only its own bytes.
TEST_F(ViewerReceive, ACancelKeepsItsPlaceAmongTheWrites) {
  begin(3, 4000);
  const int before = chunk(3, 0, std::string(2000, 'o'));
  cancel(3);
  const int late = chunk(3, 0, std::string(1000, 'x'));
  begin(3, 1000);
  const int fresh = chunk(3, 0, std::string(1000, 'n'));
  const int end = file_end(3, sha_hex(std::string(1000, 'n')));
  auto got = answers();
  EXPECT_EQ(got[before], "");
  EXPECT_EQ(got[late], "unknown_offer");
  EXPECT_EQ(got[fresh], "");
  EXPECT_EQ(got[end], "");
  ASSERT_TRUE(received(3));
  EXPECT_EQ(slurp(*received(3)), std::string(1000, 'n'));
  // A cancel with nothing to cancel and arguments that cannot be read are
  // answered in their turn too.
  const int idle = cancel(99);
  const int bad = call("clipx_recv_chunk", R"({"id":3})");
  auto again = answers();
  EXPECT_EQ(again[idle], "");
  EXPECT_EQ(again[bad], "bad_body");
}

// The ids beside a chunk's body are JSON numbers, read as the other
// commands' arguments are: a text, a sign, a fraction or an id past 32 bits
// is refused before anything is written.
TEST_F(ViewerReceive, AChunksIdsAreNumbers) {
  begin(5, 100);
  struct Case {
    const char* args;
    std::string want;  // empty: success; else the start of the failure text
  } cases[] = {
      {R"({"id":5,"i":0})", ""},
      {R"({"id":"5","i":0})", "invalid args `id`"},
      {R"({"id":5,"i":"0"})", "invalid args `i`"},
      {R"({"id":5,"i":-1})", "invalid args `i`"},
      {R"({"id":5,"i":0.5})", "invalid args `i`"},
      {R"({"id":4294967301,"i":0})", "invalid args `id`"},
      {R"({"id":5,"i":99999999999999999999})", "invalid args `i`"},
      {R"({"id":5})", "command clipx_recv_chunk expected a value for key i"},
      {R"({"id":5,"i":0,"i":0})", "invalid args `i`"},
      {R"({"id":6,"i":0})", "unknown_offer"},
      {R"({"id":5,"i":1})", "unknown_offer"},
  };
  std::vector<int> calls;
  for (const auto& c : cases) calls.push_back(chunk_with(c.args, "x"));
  auto got = answers();
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].args);
    if (cases[k].want.empty()) EXPECT_EQ(got[calls[k]], "");
    else EXPECT_TRUE(got[calls[k]].starts_with(cases[k].want)) << got[calls[k]];
  }
}

// The offer's end takes its turn after the receive calls made before it:
// called right behind its file's end, it finds the file ended and puts the
// received file on the clipboard.
TEST_F(ViewerReceive, TheOffersEndComesAfterTheCallsBeforeIt) {
  auto work = boost::asio::make_work_guard(io_);
  std::thread runtime([this] { io_.run(); });  // the task's executor
  begin(6, 4);
  chunk(6, 0, "abcd");
  const int end = file_end(6, sha_hex("abcd"));
  const int done = call("clipx_recv_done", R"({"id":6})");
  auto got = answers();
  work.reset();
  runtime.join();
  EXPECT_EQ(got[end], "");
  EXPECT_EQ(got[done], "");
  ASSERT_TRUE(received(6));
  EXPECT_EQ(board_->clipboard_files(), std::vector<std::string>{received(6)->string()});
}

// The calls are answered from the pool, never inside the calling thread.
TEST_F(ViewerReceive, WritesRunOffTheCallingThread) {
  const int calls[] = {begin(4, 10), chunk(4, 0, "0123456789"), file_end(4, sha_hex("0123456789"))};
  auto got = answers();
  std::lock_guard guard(mutex_);
  for (int n : calls) {
    EXPECT_EQ(got[n], "") << "call " << n;
    EXPECT_NE(threads_.at(n), std::this_thread::get_id()) << "call " << n;
  }
}

using ViewerRead = ViewerReceive;

// A file of the offer read as the page reads it, several pieces in flight
// and the digest asked right behind them: each answered from the pool, never
// in the calling (GUI) thread, and in the order called, so the digest covers
// the reads called before it.
TEST_F(ViewerRead, ReadsRunOffTheCallingThreadInTheirOrder) {
  std::string data(5 * 65536 + 100, '\0');
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k * 13 + k / 65536);
  const auto file = dir_.write("out/f.bin", data);
  board_->set_clipboard_files({file.string()});
  ASSERT_TRUE(clipx_->files(kWindow));
  std::vector<int> reads;
  for (uint64_t off = 0; off <= data.size(); off += 65536) {
    reads.push_back(call("clipx_read", fmt::format(R"({{"i":0,"offset":{}}})", off)));
  }
  const int sha = call("clipx_read_sha", R"({"i":0})");
  const int unknown = call("clipx_read", R"({"i":1,"offset":0})");
  auto got = answers();
  const auto seq = order();
  EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end())) << "answered out of order";
  std::string joined;
  for (int n : reads) {
    EXPECT_EQ(got[n], "") << "call " << n;
    joined += result(n);
  }
  EXPECT_EQ(joined, data);
  EXPECT_EQ(result(sha), "\"" + sha_hex(data) + "\"");
  EXPECT_EQ(got[unknown], "unknown_offer");
  std::lock_guard guard(mutex_);
  for (const auto& [n, thread] : threads_) EXPECT_NE(thread, std::this_thread::get_id()) << "call " << n;
}

}  // namespace
}  // namespace vxr::app
