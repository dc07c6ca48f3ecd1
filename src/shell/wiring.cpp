/*
 * Fills the application's command table with the commands for OS permissions, OS settings, the
 * logs and the OS pages. A body reads its text arguments in turn and returns the error of the
 * first that fails, before the OS function is called.
 */
#include "wiring.h"

#include "os/os.h"
#include "product.h"
#include "state.h"

namespace vxr::shell {

namespace {

using app::Answer;
using app::Ctx;
using app::Outcome;
using core::json::Ordered;

template <class T>
Outcome fail(const std::expected<T, std::string>& e) {
  return std::unexpected(e.error());
}

// Success carries no value here, so it becomes the null answer; an error passes on with its text
// unchanged.
Outcome done(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return app::null_answer();
}

void register_os(app::CommandTable& t) {
  t.set_call("os_permissions", [](Ctx&) -> Outcome { return Answer(app::os::os_permissions()); });
  t.set_call("open_os_settings", [](Ctx& ctx) -> Outcome {
    auto kind = ctx.text("kind");
    if (!kind) return fail(kind);
    return done(app::os::open_os_settings(*kind));
  });
  t.set_call("open_logs", [](Ctx&) -> Outcome { return done(app::os::open_logs()); });
  t.set_call("open_page", [](Ctx& ctx) -> Outcome {
    auto page = ctx.text("page");
    if (!page) return fail(page);
    auto lang = ctx.text("lang");
    if (!lang) return fail(lang);
    return done(app::os::open_page(*page, *lang, app::kAppVersion));
  });
}

}  // namespace

void register_module_commands(app::CommandTable& table) {
  register_os(table);
}

}  // namespace vxr::shell
