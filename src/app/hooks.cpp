/*
 * Carries out the demo hooks set through the environment. start_demo_connect spawns a task that
 * waits and then posts viewer openings to the GUI thread; demo_end_hook spawns one task that ends
 * a session after a delay. Both tasks run on the application's executor, hold its handle by value
 * and take time from its clock.
 */
#include "app/hooks.h"

#include "app/state.h"
#include "log/log.h"
#include "runtime/task.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace vxr::app {

namespace {

// One opening, on the GUI thread.
void open_once(const AppHandle& app, const std::string& target,
               const std::optional<std::string>& password) {
  const auto r = app->viewers->open(app, target, password);
  // A failed opening is only printed, so the remaining ones still run.
  if (!r) std::fprintf(stderr, "demo connect: %s\n", r.error().c_str());
}

void request_opening(const AppHandle& app, const std::string& target,
                     const std::optional<std::string>& password) {
  // The job captures copies because it runs later, when the caller's references may be gone.
  app->main->post([app, target, password] { open_once(app, target, password); });
}

}  // namespace

std::optional<uint64_t> parse_u64(std::string_view text) {
  // std::from_chars accepts no plus sign, so one is removed first. "+15" gives 15, while "++1",
  // "-1" and an empty text give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text such as "15s"; the error code covers values beyond 64
  // bits, such as 18446744073709551616.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> env_u64(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return parse_u64(v);
}

std::pair<std::string, std::optional<std::string>> split_demo_connect(std::string_view value) {
  // Only the first colon splits, so a password may contain more: "abc:p:q" gives "abc" and "p:q".
  // "abc:" gives an empty password, which differs from none.
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return {std::string(value), std::nullopt};
  return {std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
}

void start_demo_connect(const AppHandle& app) {
  const char* v = std::getenv("VXR_DEMO_CONNECT");
  if (!v) return;
  auto [target, password] = split_demo_connect(v);
  core::runtime::spawn(app->executor, demo_connect_task(app, std::move(target), std::move(password)),
                       "demo connect");
}

// The parameters are values because the coroutine outlives its caller's frame; references could
// dangle after the first wait.
core::runtime::Task<void> demo_connect_task(AppHandle app, std::string target,
                                            std::optional<std::string> password) {
  // Durations are named before the co_await (g++ 12 and temporaries there).
  const core::runtime::Clock::duration first = std::chrono::seconds(4);
  co_await core::runtime::sleep_for(*app->clock, first);
  // An absent or unreadable count means one opening. A count of 0 opens nothing here, yet the
  // reopening below still applies.
  const uint64_t n = env_u64("VXR_DEMO_CONNECT_TIMES").value_or(1);
  for (uint64_t i = 0; i < n; ++i) request_opening(app, target, password);
  const auto again = env_u64("VXR_DEMO_REOPEN_AFTER");
  if (!again) co_return;
  const core::runtime::Clock::duration pause = std::chrono::seconds(*again);
  co_await core::runtime::sleep_for(*app->clock, pause);
  request_opening(app, target, password);
}

void demo_end_hook(const AppHandle& app, const std::string& session) {
  if (!app->test_instance) return;
  const auto n = env_u64("VXR_DEMO_END_AFTER");
  if (!n) return;
  // The latch is taken last, so a call that stops at an earlier check does not use it up. Later
  // sessions stop here.
  if (!app->arm_demo_end()) return;
  core::runtime::spawn(app->executor, demo_end_task(app, session, *n), "demo end");
}

core::runtime::Task<void> demo_end_task(AppHandle app, std::string session, uint64_t seconds) {
  // Seconds beyond what the clock can represent are as good as never.
  const uint64_t capped = std::min<uint64_t>(seconds, 1'000'000'000ULL * 60);
  const core::runtime::Clock::duration wait = std::chrono::seconds(capped);
  co_await core::runtime::sleep_for(*app->clock, wait);
  core::log::warn("app", "TEST: kończę sesję {} (VXR_DEMO_END_AFTER)", session);
  // If the host is gone by now, end_session does nothing.
  app->state->end_session(session);
}

}  // namespace vxr::app
