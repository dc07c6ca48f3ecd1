/*
 * Connects the page's settings calls to the stored configuration, the login item and the operating
 * system. Each body reads its arguments, hands the work to config, autostart or os, and wraps the
 * result as an answer. Errors from config and os reach the page as text.
 */
#include "commands/settings.h"

#include "app/product.h"
#include "app/state.h"
#include "autostart/autostart.h"
#include "commands/settings_store.h"
#include "host_start/host_start.h"
#include "os/os.h"

namespace vxr::app {

namespace {

template <class T>
Outcome fail(const std::expected<T, std::string>& e) {
  return std::unexpected(e.error());
}

// For calls that yield nothing: success becomes a null answer and a failure keeps its text.
Outcome done(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return null_answer();
}

Outcome get_config(Ctx& ctx) {
  const auto& st = ctx.state();
  return Answer(config::config_view(*st, autostart::available()));
}

Outcome set_config(Ctx& ctx) {
  const auto& st = ctx.state();
  auto doc = ctx.value("patch");
  if (!doc) return fail(doc);
  config::ConfigPatch patch;
  // A patch that cannot be read is reported as a bad argument before config::set_config is called.
  if (auto read = read_json(*doc, patch); !read) return std::unexpected(ctx.bad_arg("patch", read.error()));
  const AppHandle app = ctx.app();
  // The callback owns a copy of the app handle, so it does not depend on `ctx`; when to call it is
  // left to config::set_config. The answer is the view that call returns, so the page needs no
  // second get_config.
  auto view = config::set_config(*st, patch, [app] { start_core_host(app); }, autostart::available());
  if (!view) return fail(view);
  return Answer(std::move(*view));
}

Outcome set_password(Ctx& ctx) {
  const auto& st = ctx.state();
  // Only a failed read stops here; what opt_text yields is passed on for config::set_password to
  // interpret.
  auto password = ctx.opt_text("password");
  if (!password) return fail(password);
  return done(config::set_password(*st, *password));
}

Outcome set_autostart(Ctx& ctx) {
  const auto& st = ctx.state();
  auto enabled = ctx.flag("enabled");
  if (!enabled) return fail(enabled);
  // A failure of the login item is not the page's to show; the next start
  // applies the stored setting again.
  config::set_autostart(*st, *enabled, autostart::available(), [](bool on) { (void)autostart::set(on); });
  return null_answer();
}

Outcome os_permissions(Ctx&) { return Answer(os::os_permissions()); }

Outcome open_os_settings(Ctx& ctx) {
  auto kind = ctx.text("kind");
  if (!kind) return fail(kind);
  return done(os::open_os_settings(*kind));
}

Outcome open_logs(Ctx&) { return done(os::open_logs()); }

Outcome open_page(Ctx& ctx) {
  auto page = ctx.text("page");
  if (!page) return fail(page);
  auto lang = ctx.text("lang");
  if (!lang) return fail(lang);
  // The page chooses the document and language, while the version is the program's own constant.
  return done(os::open_page(*page, *lang, kAppVersion));
}

}  // namespace

void register_settings_commands(CommandTable& table) {
  table.set_call("get_config", get_config);
  table.set_call("set_config", set_config);
  table.set_call("set_password", set_password);
  table.set_call("set_autostart", set_autostart);
  table.set_call("os_permissions", os_permissions);
  table.set_call("open_os_settings", open_os_settings);
  table.set_call("open_logs", open_logs);
  table.set_call("open_page", open_page);
}

}  // namespace vxr::app
