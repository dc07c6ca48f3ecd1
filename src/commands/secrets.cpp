/*
 * Answers three page commands by reading their arguments, starting a keychain job and responding
 * from that job's callback. A bad argument is answered at once and no job starts.
 */
#include "commands/secrets.h"

#include "keychain/keychain.h"

#include <optional>

namespace vxr::app {

namespace {

using GetResult = std::expected<std::optional<std::string>, std::string>;
using DoneResult = std::expected<void, std::string>;

// Success carries no value, so set and delete both answer null; a failure passes on the job's own
// text.
void answer_done(const Responder& respond, const DoneResult& r) {
  respond(r ? null_answer() : Outcome(std::unexpected(r.error())));
}

void secret_get(Ctx& ctx, Responder respond) {
  auto name = ctx.text("name");
  if (!name) return respond(std::unexpected(name.error()));
  // The callback holds its own copy of `respond`, since the job may end after this body has
  // returned.
  keychain::secret_get(*name, [respond](GetResult got) {
    if (!got) return respond(std::unexpected(got.error()));
    // A name with no stored secret is a success that answers null, not an error.
    respond(Answer(*got ? core::json::Ordered(**got) : core::json::Ordered(nullptr)));
  });
}

void secret_set(Ctx& ctx, Responder respond) {
  auto name = ctx.text("name");
  if (!name) return respond(std::unexpected(name.error()));
  auto value = ctx.text("value");
  if (!value) return respond(std::unexpected(value.error()));
  keychain::secret_set(*name, *value, [respond](DoneResult r) { answer_done(respond, r); });
}

void secret_del(Ctx& ctx, Responder respond) {
  auto name = ctx.text("name");
  if (!name) return respond(std::unexpected(name.error()));
  keychain::secret_del(*name, [respond](DoneResult r) { answer_done(respond, r); });
}

}  // namespace

void register_secret_commands(CommandTable& table) {
  table.set_deferred("secret_get", secret_get);
  table.set_deferred("secret_set", secret_set);
  table.set_deferred("secret_del", secret_del);
}

}  // namespace vxr::app
