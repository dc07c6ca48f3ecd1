// The one HTTP client against the fake release server on 127.0.0.1: what
// each option changes, and the agent running many requests side by side.
#include "http_client/http_client.h"

#include "eventually.h"
#include "release_server.h"
#include "temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

namespace vxr::app::http_client {
namespace {

using Route = test::ReleaseServer::Route;
using Kind = Error::Kind;
using namespace std::chrono_literals;

// Every hop in these tests is built here. The body "moved" tells an unfollowed redirect apart from
// its target, and the X-Hop header lets the header test check that nothing of a followed redirect
// is kept.
Route redirect(const std::string& to) {
  Route r{302, "moved", "text/plain"};
  r.headers = {{"Location", to}, {"X-Hop", "1"}};
  return r;
}

// `kind` is read only when `status` is 0, and `status` and `body` only otherwise. Rows that expect
// a response therefore pass {} for `kind`; that makes it `Unavailable`, the first enumerator,
// which no check looks at.
struct Want {
  long status = 0;      // 0: an error
  Kind kind = Kind::Transfer;
  std::string body{};
};

// A redirect may leave plain http for https, never https for plain http.
TEST(HttpClient, RedirectsFromHttpsStayOnHttps) {
  auto plain = test::ReleaseServer::start();
  auto secure = test::ReleaseServer::start(true);
  plain->set("/ok", Route{200, "plain", "text/plain"});
  plain->set("/up", redirect(secure->url("/ok")));
  secure->set("/ok", Route{200, "secure", "text/plain"});
  secure->set("/down", redirect(plain->url("/ok")));
  secure->set("/hop", redirect(secure->url("/ok")));
  struct Case {
    const char* name;
    std::string url;
    Want want;
  };
  const Case cases[] = {
      {"https to https", secure->url("/hop"), {200, {}, "secure"}},
      {"http to https", plain->url("/up"), {200, {}, "secure"}},
      {"https to http refused", secure->url("/down"), {0, Kind::Transfer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.url = c.url;
    r.max_redirects = 5;
    // Set for each row, also the one that begins on plain http: its redirect ends on the secure
    // server, whose certificate has to be verified against the test's own authority.
    r.ca_pem = secure->ca_pem();
    auto got = perform(r);
    // The two outcomes are checked apart because a `Result` holds either a response or an error.
    // The ASSERT leaves the test before the following lines could read the one that is not there.
    if (c.want.status == 0) {
      ASSERT_FALSE(got) << got->status;
      EXPECT_EQ(got.error().kind, c.want.kind);
    } else {
      ASSERT_TRUE(got) << got.error().detail;
      EXPECT_EQ(got->status, c.want.status);
      EXPECT_EQ(got->body, c.want.body);
    }
  }
  // The error alone would not show when the transfer was stopped. No hit here proves that the
  // refused redirect was never requested; the "http to https" row touches only /up on this server,
  // so the count stays 0 for the whole table.
  EXPECT_EQ(plain->hits("/ok"), 0);
}

TEST(HttpClient, OptionsDecideRedirectsSizesAndHeaders) {
  auto server = test::ReleaseServer::start();
  server->set("/ok", Route{200, "hello", "text/plain; charset=utf-8"});
  server->set("/hop", redirect(server->url("/ok")));
  // Builds the chain /loop0 to /loop6, one redirect per step. From /loop1 it takes five redirects
  // to reach "end", just what `max_redirects` = 5 allows; from /loop0 it takes six, one too many.
  for (int i = 0; i < 6; ++i)
    server->set("/loop" + std::to_string(i), redirect(server->url("/loop" + std::to_string(i + 1))));
  server->set("/loop6", Route{200, "end"});
  server->set("/big", Route{200, std::string(1000, 'b')});
  // Announces 5000 bytes but has a body of only five. With `max_body` = 100, counting never passes
  // the limit, so the transfer fails as incomplete; with `refuse_announced`, 5000 > 100 ends it as
  // too large.
  Route announced{200, "small", "text/plain", Route::Mode::Announce, 5000};
  server->set("/announced", announced);
  // With no length announced, the limit can only be applied by counting what arrives: 1000 bytes
  // against a `max_body` of 999.
  Route unlimited{200, std::string(1000, 'b'), "text/plain", Route::Mode::NoLength};
  server->set("/nolength", unlimited);

  struct Case {
    const char* name;
    Request req;
    Want want;
  };
  auto get = [&](const std::string& path) {
    Request r;
    r.url = server->url(path);
    return r;
  };
  // Takes the request by value and returns the changed copy, so each row sets its options in place
  // and shares nothing with the others.
  auto with = [](Request r, auto change) {
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"plain", get("/ok"), {200, {}, "hello"}},
      {"a redirect is the answer", get("/hop"), {302, {}, "moved"}},
      {"a redirect followed", with(get("/hop"), [](Request& r) { r.max_redirects = 5; }), {200, {}, "hello"}},
      {"five hops followed", with(get("/loop1"), [](Request& r) { r.max_redirects = 5; }), {200, {}, "end"}},
      {"six hops are too many", with(get("/loop0"), [](Request& r) { r.max_redirects = 5; }), {0, Kind::Transfer}},
      {"at the limit", with(get("/big"), [](Request& r) { r.max_body = 1000; }), {200, {}, std::string(1000, 'b')}},
      {"over the limit", with(get("/big"), [](Request& r) { r.max_body = 999; }), {0, Kind::TooLarge}},
      {"over the limit without length", with(get("/nolength"), [](Request& r) { r.max_body = 999; }),
       {0, Kind::TooLarge}},
      // An announced length over the limit counts only when asked to.
      {"announced, counted as it arrives", with(get("/announced"), [](Request& r) { r.max_body = 100; }),
       {0, Kind::Transfer}},
      {"announced, refused at once",
       with(get("/announced"), [](Request& r) { r.max_body = 100; r.refuse_announced = true; }),
       {0, Kind::TooLarge}},
      {"nobody listens", with(get("/ok"), [&](Request& r) { r.url = test::ReleaseServer::closed_url("/ok"); }),
       {0, Kind::Transfer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = perform(c.req);
    if (c.want.status == 0) {
      ASSERT_FALSE(r) << r->status;
      EXPECT_EQ(r.error().kind, c.want.kind) << r.error().text;
      // Both texts are required for every kind of failure in the table, the size limit's as well
      // as the transfer's, since the users build their own messages from them.
      EXPECT_FALSE(r.error().text.empty());
      EXPECT_FALSE(r.error().detail.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().detail;
    EXPECT_EQ(r->status, c.want.status);
    EXPECT_EQ(r->body, c.want.body);
    // Only the final response counts: following /hop gives 5 for "hello", not 10 with the
    // redirect's "moved" added.
    EXPECT_EQ(r->received, c.want.body.size());
  }
  // libcurl's short text, and its own longer account of the failure.
  auto refused = perform(with(get("/ok"), [&](Request& r) { r.url = test::ReleaseServer::closed_url("/x"); }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Couldn't connect to server");
  // `detail` falls back to `text` when libcurl has nothing more to say, so a difference shows that
  // its longer account came through.
  EXPECT_NE(refused.error().detail, refused.error().text);
}

TEST(HttpClient, HeadersOfTheLastResponseAndTheContentType) {
  auto server = test::ReleaseServer::start();
  Route ok{200, "hello", "text/plain; charset=utf-8"};
  // Mixed case on purpose: the lookup below uses the name in lower case, while the value must keep
  // its capital letter.
  ok.headers = {{"X-Served-By", "Release"}};
  server->set("/ok", ok);
  server->set("/hop", redirect(server->url("/ok")));
  Request req;
  req.url = server->url("/hop");
  req.max_redirects = 5;
  auto plain = perform(req);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->headers.empty());
  // The content type is filled in even though `keep_headers` is off and the header list is empty.
  EXPECT_EQ(plain->content_type, "text/plain; charset=utf-8");
  req.keep_headers = true;
  auto kept = perform(req);
  ASSERT_TRUE(kept);
  // Returns the first header of that name, or nullopt, which lets a missing header be compared
  // like a value.
  auto find = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& [k, v] : kept->headers)
      if (k == name) return v;
    return std::nullopt;
  };
  EXPECT_EQ(find("x-served-by"), "Release");
  EXPECT_EQ(find("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(find("x-hop"), std::nullopt);  // the redirect's own headers are gone
}

TEST(HttpClient, ABodyToAFileStaysOutOfMemory) {
  test::TempDir tmp;
  auto server = test::ReleaseServer::start();
  Route r{200, std::string(100 * 1024, 'f')};
  // The 100 KiB block is sent three times, which gives the 300 KiB expected in the checks below.
  r.repeat = 3;
  server->set("/p", r);
  // O_TMPFILE takes a directory and opens a file without a name in it, so closing the descriptor
  // is all the cleanup it needs.
  const int fd = ::open(tmp.path().c_str(), O_TMPFILE | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  uint64_t pieces = 0, seen = 0;
  Request req;
  req.url = server->url("/p");
  req.body_fd = fd;
  // Runs for each piece as it arrives: the lengths must add up to the whole body, while the
  // announced total is the same every time.
  req.on_chunk = [&](uint64_t len, std::optional<uint64_t> total) {
    ++pieces;
    seen += len;
    EXPECT_EQ(total, 300u * 1024);
  };
  auto got = perform(req);
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_TRUE(got->body.empty());
  EXPECT_EQ(got->received, 300u * 1024);
  EXPECT_EQ(seen, 300u * 1024);
  // More than one call shows that the body is reported in pieces and not once at the end.
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 300 * 1024);
  ::close(fd);

  // A file that cannot take the body ends the transfer.
  const int ro = ::open("/dev/null", O_RDONLY);
  // The descriptor is open for reading only, so the first write to it fails whatever the target
  // is. That has to surface as `Write`, not as a general transfer failure.
  req.body_fd = ro;
  req.on_chunk = nullptr;
  auto refused = perform(req);
  ::close(ro);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Write);
}

// Requests that never get an answer run side by side on the agent's one
// thread: none waits for another, an answered one comes back meanwhile, and
// those still open end when the agent goes.
TEST(HttpAgent, RequestsThatHangHoldUpNothing) {
  auto server = test::ReleaseServer::start();
  // The stalled route never completes its response, so these requests stay open until the agent is
  // destroyed.
  server->set("/silent", Route{200, std::string(64 * 1024, 's'), "text/plain", Route::Mode::Stall});
  server->set("/ok", Route{200, "answered"});
  auto agent = Agent::create();
  ASSERT_TRUE(agent) << agent.error();

  constexpr int kHanging = 8;
  std::mutex mutex;
  std::vector<std::string> ended;
  for (int i = 0; i < kHanging; ++i) {
    Request r;
    r.url = server->url("/silent");
    (*agent)->start(std::move(r), [&](Result got) {
      // The callbacks run on the agent's thread while the test's thread reads `ended` further
      // down, so both sides take the mutex.
      std::lock_guard lock(mutex);
      ended.push_back(got ? "answered" : got.error().text);
    });
  }
  // All of them reach the server at once: none is queued behind another.
  EXPECT_TRUE(test::eventually([&] { return server->hits("/silent") == kHanging; }, 30s))
      << server->hits("/silent") << " of " << kHanging;

  // Carries the result from the agent's thread to this one. A value set before `get_future` is
  // called is not lost, because the promise's shared state holds it.
  std::promise<Result> answered;
  Request ok;
  ok.url = server->url("/ok");
  (*agent)->start(std::move(ok), [&](Result got) { answered.set_value(std::move(got)); });
  auto future = answered.get_future();
  // A bounded wait turns a blocked agent into a failed test instead of one that hangs; `get` is
  // reached only once the result is there.
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  auto got = future.get();
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(got->body, "answered");
  {
    std::lock_guard lock(mutex);
    // Still empty after the answer has come: the ninth request overtook the eight open ones and
    // did not wait for them to end.
    EXPECT_TRUE(ended.empty());
  }

  // `agent` is an expected holding a unique_ptr, so this resets the pointer and destroys the
  // `Agent`. The open requests have had their callbacks by the time the destructor returns, so
  // `ended` can be read next without the mutex.
  agent->reset();
  // Eight equal entries check the count as well as the text: a callback that was skipped or ran
  // twice would change the length.
  EXPECT_EQ(ended, std::vector<std::string>(kHanging, "request cancelled"));
}

}  // namespace
}  // namespace vxr::app::http_client
