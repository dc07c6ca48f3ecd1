/*
 * Joins the updater to the application: builds the updater's shared state, registers the update
 * and about commands, and starts the background loop. The updater reaches windows, host and exit
 * through an AppShell, which has no application until the returned attach callback is called.
 * Quick commands answer in place; the others are coroutine tasks, and the about and release notes
 * lookups run on the blocking pool.
 */
#include "commands/updates.h"

#include "about/about.h"
#include "app/product.h"
#include "app/state.h"
#include "host_events/host_events.h"
#include "host_start/host_start.h"
#include "updater/hand_over.h"
#include "updater/release.h"

#include "runtime/task.h"


namespace vxr::app {
namespace {

using core::json::Ordered;
using updater::UpdatesPtr;

// The application state as the hand-over sees it.
class AppSite final : public updater::HandOverSite {
 public:
  // Unlike AppShell, this holds the application strongly, so it stays alive for the whole
  // hand-over.
  explicit AppSite(AppHandle app) : app_(std::move(app)) {}
  std::optional<core::host::HostHandle> host() override {
    return app_->state->host.get();
  }
  // Moving out of an optional leaves it engaged with a moved-from value, so the reset is needed
  // for later readers to find no host. Both happen inside one with() call.
  std::optional<core::host::HostHandle> take_host() override {
    return app_->state->host.with([](auto& h) {
      auto out = std::move(h);
      h.reset();
      return out;
    });
  }
  void close_all_but_main() override { app_->windows->close_all_but_main(); }
  std::filesystem::path data_dir() override {
    return app_->state->data_dir;
  }

 private:
  AppHandle app_;
};

// The application's services for the update job. Holds the application
// weakly (the job may outlive a test's application object), and only once
// the application that the updater was made for exists.
class AppShell final : public updater::Shell {
 public:
  void attach(std::weak_ptr<App> app) {
    std::lock_guard lock(mutex_);
    app_ = std::move(app);
  }
  void emit(std::string_view event, const Ordered& payload) override {
    if (auto app = lock()) app->windows->emit(std::string(event), payload.dump(), std::nullopt);
  }
  unsigned active_count() override {
    auto app = lock();
    return app ? static_cast<unsigned>(vxr::app::active_count(app)) : 0;
  }
  void notify_all(const std::string& text) override {
    if (auto app = lock()) vxr::app::notify_all(app, text);
  }
  void start_core_host() override {
    if (auto app = lock()) vxr::app::start_core_host(app);
  }
  // The locked pointer lives in the coroutine frame, so the application cannot go away while the
  // hand-over is awaited. With no application the task ends at once.
  core::runtime::Task<void> prepare_for_update(std::shared_ptr<std::atomic<bool>> abandoned) override {
    auto app = lock();
    if (!app) co_return;
    auto site = std::make_shared<AppSite>(app);
    auto clock = app->clock;
    auto task = updater::prepare_for_update(site, clock, abandoned);
    co_await std::move(task);
  }
  // The application's own exit (the host ends its sessions and puts back
  // what they changed on this desktop, the web engine stores its data), then
  // the new program.
  bool restart(std::function<std::string()> start) override {
    auto app = lock();
    if (!app) return false;
    // The start function is recorded before quitting so that the exit can find it. True means the
    // relaunch was requested, not that the new program has started.
    app->request_relaunch(std::move(start));
    app->main->quit();
    return true;
  }
  std::filesystem::path data_dir() override {
    auto app = lock();
    return app ? app->state->data_dir : std::filesystem::path();
  }

 private:
  // The mutex covers only the copy, so callers use the application without holding it. Null before
  // attach and after the application is gone.
  AppHandle lock() const {
    std::lock_guard lock(mutex_);
    return app_.lock();
  }

  mutable std::mutex mutex_;
  std::weak_ptr<App> app_;
};

// The passes the announcement asks for, each a task of the updater.
class AnnouncedPasses final : public UpdatePasses {
 public:
  AnnouncedPasses(UpdatesPtr updates, core::runtime::Executor executor)
      : updates_(std::move(updates)), executor_(std::move(executor)) {}
  void start_pass() override;

 private:
  const UpdatesPtr updates_;
  const core::runtime::Executor executor_;
};

updater::LinuxUpdaterConfig release_config() {
  return updater::linux_updater_config(std::vector<std::string>(kUpdateEndpoints.begin(), kUpdateEndpoints.end()),
                                       std::string(kUpdaterPublicKey), std::string(kAppVersion));
}

// The build date as YYYY-MM-DD, from the compiler's date of this file.
std::string build_date() {
  constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::string_view d = __DATE__;  // "Mmm dd yyyy"
  // Each name is three letters long, so position / 3 + 1 gives the month: Mar is found at 6,
  // giving 3.
  const size_t m = months.find(d.substr(0, 3)) / 3 + 1;
  std::string day(d.substr(4, 2));
  // __DATE__ pads a one-digit day with a space, so a day of " 5" becomes "05".
  if (day[0] == ' ') day[0] = '0';
  return std::string(d.substr(7, 4)) + "-" + (m < 10 ? "0" : "") + std::to_string(m) + "-" + day;
}

core::runtime::Task<Outcome> about_info_task(Ctx ctx) {
  auto job = [] { return about::to_json(about::about_info(std::string(kAppVersion), build_date())); };
  auto task = core::runtime::run_blocking(*ctx.app()->pool, std::move(job));
  auto info = co_await std::move(task);
  // A failed lookup still answers with the version and build date instead of an error; assigning
  // the value also makes the dereference below valid.
  if (!info) {
    about::AboutInfo failed{std::string(kAppVersion), build_date(), "linux-x86_64", "", std::nullopt};
    info = about::to_json(failed);
  }
  co_return Answer(std::move(*info));
}

core::runtime::Task<Outcome> release_notes_task(Ctx ctx) {
  // The job owns a copy of the endpoints, since it runs on a pool thread. Unlike in
  // about_info_task, a failure here goes back to the caller as an error.
  auto endpoints = release_config().endpoints;
  auto job = [endpoints] { return about::release_notes(endpoints); };
  auto task = core::runtime::run_blocking(*ctx.app()->pool, std::move(job));
  auto notes = co_await std::move(task);
  if (!notes) co_return std::unexpected(notes.error());
  co_return Answer(about::to_json(*notes));
}

// The pointer is taken by value so that the coroutine frame keeps the updater state alive across
// the await. The answer is null whatever the pass found.
core::runtime::Task<Outcome> check_now_task(UpdatesPtr u) {
  auto run = updater::run_once(u);
  co_await std::move(run);
  co_return null_answer();
}

core::runtime::Task<Outcome> prepare_update_task(Ctx ctx) {
  auto site = std::make_shared<AppSite>(ctx.app());
  auto clock = ctx.app()->clock;
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto task = updater::prepare_for_update(site, clock, abandoned);
  co_await std::move(task);
  co_return null_answer();
}

core::runtime::Task<void> announced_pass(UpdatesPtr u) {
  auto run = updater::run_once(u);
  co_await std::move(run);
}

core::runtime::Task<void> loop_task(UpdatesPtr u) {
  auto loop = updater::run_loop(u);
  co_await std::move(loop);
}

void AnnouncedPasses::start_pass() { core::runtime::spawn(executor_, announced_pass(updates_), "update-pass"); }

}  // namespace

AppUpdater make_app_updater(core::runtime::Executor executor, core::runtime::BlockingPool& pool,
                            std::shared_ptr<const core::runtime::Clock> clock) {
  auto shell = std::make_shared<AppShell>();
  // The executor is copied here because the return below moves it. The pool is passed as a plain
  // pointer, so it must outlive the updater state.
  auto u = std::make_shared<updater::Updates>(updater::UpdatesConfig{
      std::string(kAppVersion), shell, [] { return updater::make_linux_updater(release_config()); }, executor,
      &pool, std::move(clock)});
  return AppUpdater{u, std::make_shared<AnnouncedPasses>(u, std::move(executor)),
                    [shell](const AppHandle& app) { shell->attach(app); }};
}

void register_update_commands(CommandTable& table, const UpdatesPtr& u) {
  table.set_call("update_status", [u](Ctx&) -> Outcome { return Answer(updater::to_json(updater::status(u))); });
  table.set_call("set_update_notice", [u](Ctx& ctx) -> Outcome {
    auto text = ctx.text("text");
    if (!text) return std::unexpected(text.error());
    updater::set_notice(u, *text);
    return null_answer();
  });
  table.set_task("update_check_now", [u](Ctx) { return check_now_task(u); });
  table.set_task("prepare_update", prepare_update_task);
  table.set_task("about_info", about_info_task);
  table.set_task("release_notes", release_notes_task);
}

// Returns without waiting for the loop; the spawned task holds its own reference to the updater
// state.
void start_update_loop(const AppHandle& app, const UpdatesPtr& updates) {
  core::runtime::spawn(app->executor, loop_task(updates), "update-loop");
}

}  // namespace vxr::app
