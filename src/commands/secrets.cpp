#include "commands/secrets.h"

#include "keychain/keychain.h"

#include <QEventLoop>

#include <optional>

namespace vxr::app {

namespace {

// Runs the event loop until `start`'s job answers. Other page calls and
// window events keep being served meanwhile.
template <class Result, class Start>
Result wait_for(Start start) {
  std::optional<Result> result;
  QEventLoop loop;
  start([&](Result r) {
    result = std::move(r);
    loop.quit();
  });
  if (!result) loop.exec(QEventLoop::AllEvents);
  return std::move(*result);
}

using GetResult = std::expected<std::optional<std::string>, std::string>;
using DoneResult = std::expected<void, std::string>;

Outcome answer(const DoneResult& r) {
  if (!r) return std::unexpected(r.error());
  return null_answer();
}

Outcome secret_get(Ctx& ctx) {
  auto name = ctx.text("name");
  if (!name) return std::unexpected(name.error());
  auto got = wait_for<GetResult>([&](auto done) { keychain::secret_get(*name, done); });
  if (!got) return std::unexpected(got.error());
  return Answer(*got ? core::json::Ordered(**got) : core::json::Ordered(nullptr));
}

Outcome secret_set(Ctx& ctx) {
  auto name = ctx.text("name");
  if (!name) return std::unexpected(name.error());
  auto value = ctx.text("value");
  if (!value) return std::unexpected(value.error());
  return answer(wait_for<DoneResult>([&](auto done) { keychain::secret_set(*name, *value, done); }));
}

Outcome secret_del(Ctx& ctx) {
  auto name = ctx.text("name");
  if (!name) return std::unexpected(name.error());
  return answer(wait_for<DoneResult>([&](auto done) { keychain::secret_del(*name, done); }));
}

}  // namespace

void register_secret_commands(CommandTable& table) {
  table.set_call("secret_get", secret_get);
  table.set_call("secret_set", secret_set);
  table.set_call("secret_del", secret_del);
}

}  // namespace vxr::app
