/*
 * Answers the viewer pages' native calls: handlers read their arguments from the call's context,
 * work on the trust store, the application state or the clipboard bridge, and return an answer or
 * an error text. Password exchange, file lists and images run as coroutines that hand the work to
 * the blocking pool. File transfer goes through two serial queues on that pool, one per direction.
 * Opening a viewer parks its password and message under the window's label, and the page then
 * takes each once.
 */
#include "commands/viewer.h"

#include "app/state.h"
#include "clipx/clipx.h"
#include "runtime/pool.h"
#include "trust/trust.h"
#include "viewer/viewer_window.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <sodium/randombytes.h>

#include <cstdlib>
#include <future>
#include <mutex>

namespace vxr::app {

namespace {

using core::json::Ordered;
using ClipPtr = std::shared_ptr<clipx::ClipX>;

template <class T>
Outcome fail(const std::expected<T, std::string>& e) {
  return std::unexpected(e.error());
}
Outcome fail_text(std::string text) { return std::unexpected(std::move(text)); }
Outcome done(const std::expected<void, std::string>& r) {
  return r ? null_answer() : fail_text(r.error());
}
Outcome text_answer(std::string s) { return Answer(Ordered(std::move(s))); }

// ---- windows ----------------------------------------------------------------

Outcome take(Ctx& ctx, Locked<std::map<std::string, std::string>> AppState::*store) {
  const auto& st = ctx.state();
  auto value = ((*st).*store).with([&](auto& m) -> std::optional<std::string> {
    // extract finds and removes the entry under the store's lock, so a second call from the same
    // window gets null. The key is the calling window's own label, not an argument the page could
    // choose.
    auto node = m.extract(ctx.window());
    if (!node) return std::nullopt;
    return std::move(node.mapped());
  });
  return Answer(value ? Ordered(*value) : Ordered(nullptr));
}

// ---- trust ------------------------------------------------------------------

// The managed state's trust store.
std::expected<trust::Trust*, std::string> trust_of(const Ctx& ctx) {
  const auto& st = ctx.state();
  return st->trust.get();
}

// A trust command: `body` gets the trust store and the arguments, in order;
// the first failure answers instead.
template <class Body, class... T>
Outcome trusted(Ctx& ctx, Body body, Arg<T>... args) {
  auto t = trust_of(ctx);
  if (!t) return fail(t);
  // read_args gives one tuple or an error. std::apply spreads the tuple in the order the arguments
  // were listed, so the parameters of `body` must match that order. The tuple lives until `body`
  // returns, so views into its strings stay valid during the call.
  auto a = read_args(ctx, args...);
  if (!a) return fail(a);
  return std::apply([&](auto&... v) -> Outcome { return body(**t, v...); }, *a);
}

Outcome host_verify(Ctx& ctx) {
  return trusted(
      ctx,
      [](trust::Trust& t, const std::string& target, const std::string& session, const std::string& answer,
         const std::optional<core::json::Value>& sig, const std::optional<std::string>& server_pub) {
        // Both optional values are passed without a copy: `reported` is a view into server_pub and
        // the signature a pointer into sig, with nullopt and nullptr for absent ones. Their owner
        // is the argument tuple in `trusted`, which outlives this call.
        std::optional<std::string_view> reported;
        if (server_pub) reported = *server_pub;
        return Answer(t.host_verify(target, session, answer, sig ? &*sig : nullptr, reported).to_json());
      },
      arg::text("target"), arg::text("session"), arg::text("answer"), arg::opt_json("sig"),
      arg::opt_text("serverPub"));
}

Outcome viewer_identity(Ctx& ctx) {
  const auto& st = ctx.state();
  // The settings and the effective URL read under the state's one lock, as
  // they were set together.
  Ordered out = st->config.with([&](const config::Config& c) {
    const auto effective = st->signal_url.get();
    Ordered o;
    o["id"] = c.device_id ? Ordered(*c.device_id) : Ordered(nullptr);
    o["key"] = c.device_key;
    o["name"] = c.name;
    o["signal_url"] = effective.empty() ? c.signal_url : effective;
    o["force_relay"] = c.force_relay;
    return o;
  });
  return Answer(std::move(out));
}

core::runtime::Task<Outcome> pake_respond_task(Ctx ctx) {
  const auto& st = ctx.state();
  // A shared owner, not the raw pointer trust_of gives: the job runs on a pool thread while this
  // coroutine is suspended, and its own copy keeps the store alive until then.
  std::shared_ptr<trust::Trust> t = st->trust;
  auto a = read_args(ctx, arg::text("session"), arg::text("password"), arg::value("host"), arg::text("fpOffer"),
                     arg::text("fpAnswer"));
  if (!a) co_return fail(a);
  auto& [session, password, host, fp_offer, fp_answer] = *a;
  // The job owns all its inputs, so the pool thread never reads this coroutine's frame. The
  // moved-from strings must not be used below.
  auto job = [t, s = std::move(session), p = std::move(password), offer = core::json::to_value(host),
              fo = std::move(fp_offer), fa = std::move(fp_answer)] { return t->pake_respond(s, p, offer, fo, fa); };
  auto reply = co_await core::runtime::run_blocking(*ctx.app()->pool, std::move(job));
  if (!reply) co_return fail_text(reply.error());
  co_return Answer(Ordered(*reply));
}

// ---- clipboard and files ----------------------------------------------------

core::runtime::Task<Outcome> clipx_files_task(ClipPtr c, Ctx ctx) {
  auto job = [c, w = ctx.window()] { return c->files(w); };
  auto items = co_await core::runtime::run_blocking(*ctx.app()->pool, std::move(job));
  if (!items) co_return fail_text(items.error());
  Ordered out = Ordered::array();
  for (const auto& i : *items) out.push_back(clipx::to_json(i));
  co_return Answer(std::move(out));
}

core::runtime::Task<Outcome> clipx_image_get_task(ClipPtr c, Ctx ctx) {
  auto job = [c] { return c->image_get(); };
  auto png = co_await core::runtime::run_blocking(*ctx.app()->pool, std::move(job));
  if (!png) co_return fail_text(png.error());
  co_return Answer(Bytes{std::move(*png)});
}

core::runtime::Task<Outcome> clipx_image_set_task(ClipPtr c, Ctx ctx) {
  const RawBody* body = ctx.body();
  if (!body) co_return fail_text("bad_body");
  auto job = [c, bytes = body->bytes] { return c->image_set(bytes); };
  auto set = co_await core::runtime::run_blocking(*ctx.app()->pool, std::move(job));
  co_return done(set);
}

// Commands of the file bridge that run one at a time in the order the pages
// call them, on one strand of the blocking pool, each answered when it has
// run. Two of them: the receive commands of every viewer window (begin,
// chunk, file end, done, cancel, and a closed window's end), so a chunk's
// write and digest and a folder's removal stay off the GUI thread, the
// receive objects need no lock, and no call overtakes one made before it (a
// cancel or a new begin of the same offer never meets a write queued
// earlier); and the send commands (read, read's digest), so a file on a
// slow or hung mount holds up neither the GUI thread nor more than one pool
// thread, and a digest is taken after the reads called before it. The two
// never wait for each other.
class PoolQueue {
 public:
  using Job = Outcome (*)(clipx::ClipX&, Ctx&);

  // The caller returns before the job has run, so the handler holds its own copy of the context, a
  // shared owner of the clipboard state and the moved responder. It is mutable because the job
  // takes the context by non-const reference. The answer is given on the pool thread that ran the
  // job.
  void run(const ClipPtr& clipx, const Ctx& ctx, Responder respond, Job job) {
    boost::asio::post(strand(ctx.app()), [clipx, ctx = Ctx(ctx), respond = std::move(respond), job]() mutable {
      respond(run_guarded([&](Ctx& c) { return job(*clipx, c); }, ctx));
    });
  }

  // Work of no call, in its turn.
  void post(const AppHandle& app, std::function<void()> work) { boost::asio::post(strand(app), std::move(work)); }

  using Strand = boost::asio::strand<core::runtime::BlockingPool::executor_type>;

  // The process has one pool; the strand is made on the first call.
  Strand& strand(const AppHandle& app) {
    // The lock lets only one caller create the strand; two strands would break the one-at-a-time
    // order. The returned reference stays valid after unlocking because strand_ is never reset or
    // replaced once set.
    std::lock_guard guard(mutex_);
    if (!strand_) strand_.emplace(boost::asio::make_strand(app->pool->get_executor()));
    return *strand_;
  }

 private:
  std::mutex mutex_;
  std::optional<Strand> strand_;
};

// The job is a by-value parameter, so it is kept in the coroutine's frame while it runs. A
// capturing lambda written as the coroutine itself would keep its captures in the lambda object,
// which may be gone by then.
core::runtime::Task<Outcome> strand_job(std::function<Outcome()> job) { co_return job(); }

// The offer's end in the receive calls' turn: after the chunks and file ends
// the page sent before it.
core::runtime::Task<Outcome> clipx_recv_done_task(ClipPtr c, std::shared_ptr<PoolQueue> queue, Ctx ctx) {
  // The id is checked before a turn in the queue is taken, so a bad one is answered without
  // waiting for queued chunks.
  auto id = ctx.u32("id");
  if (!id) co_return fail(id);
  std::function<Outcome()> job = [c, w = ctx.window(), id = *id]() -> Outcome {
    auto dir = c->recv_done(w, id);
    if (!dir) return fail_text(dir.error());
    return text_answer(*dir);
  };
  auto work = strand_job(std::move(job));
  // The work runs on the receive strand while this coroutine waits without holding a thread.
  // Calling recv_done directly here would put it outside the strand, where it could run alongside
  // a chunk's write.
  auto& strand = queue->strand(ctx.app());
  co_return co_await boost::asio::co_spawn(strand, std::move(work), boost::asio::use_awaitable);
}

Outcome clipx_read(clipx::ClipX& c, Ctx& ctx) {
  auto a = read_args(ctx, arg::count("i"), arg::count("offset"));
  if (!a) return fail(a);
  const auto& [i, offset] = *a;
  auto bytes = c.read(ctx.window(), i, offset);
  if (!bytes) return fail_text(bytes.error());
  return Answer(Bytes{std::move(*bytes)});
}

Outcome clipx_read_sha(clipx::ClipX& c, Ctx& ctx) {
  auto i = ctx.count("i");
  if (!i) return fail(i);
  auto sha = c.read_sha(ctx.window(), *i);
  if (!sha) return fail_text(sha.error());
  return text_answer(*sha);
}

Outcome clipx_recv_chunk(clipx::ClipX& c, Ctx& ctx) {
  // The chunk's bytes are the call's raw body, while id and i are arguments. The body is checked
  // first, so a call lacking both answers bad_body.
  const RawBody* body = ctx.body();
  if (!body) return fail_text("bad_body");
  auto a = read_args(ctx, arg::u32("id"), arg::count("i"));
  if (!a) return fail(a);
  const auto& [id, i] = *a;
  return done(c.recv_chunk(ctx.window(), id, i, body->bytes));
}

Outcome clipx_recv_begin(clipx::ClipX& c, Ctx& ctx) {
  auto a = read_args(ctx, arg::u32("id"), arg::value("files"));
  if (!a) return fail(a);
  const auto& [id, files] = *a;
  // The whole list is decoded before recv_begin hears of the offer. An entry that does not decode
  // gives an error naming `files`, and no receive is begun.
  std::vector<clipx::OfferItem> items;
  if (auto st = core::json::read_json(files, items); !st) return fail_text(ctx.bad_arg("files", st.error()));
  return done(c.recv_begin(ctx.window(), id, items));
}

}  // namespace

std::expected<void, std::string> open_viewer_window(const AppHandle& app,
                                                    const std::string& target,
                                                    const std::optional<std::string>& password,
                                                    const std::optional<std::string>& quality,
                                                    const std::optional<std::string>& message) {
  const auto& st = app->state;
  // Both variables must be set, and an empty value counts as set; VXR_DEMO_NOFIT alone changes
  // nothing.
  const bool no_fit = std::getenv("VXR_DATA_DIR") && std::getenv("VXR_DEMO_NOFIT");
  const auto random = static_cast<uint16_t>(randombytes_uniform(65536));
  auto plan = viewer::plan_open({target, password, quality, message}, app->windows->labels(),
                                trust::read_pins(st->trust->aliases_path()), random, no_fit);
  if (!plan) return std::unexpected(plan.error());
  // The values are stored before the window is opened or sent viewer-reopen, because a page that
  // asked for them earlier would get null. insert_or_assign replaces a value that an earlier
  // opening left untaken.
  if (plan->password) {
    st->viewer_passwords.with([&](auto& m) { m.insert_or_assign(plan->label, *plan->password); });
  }
  if (plan->message) {
    st->viewer_messages.with([&](auto& m) { m.insert_or_assign(plan->label, *plan->message); });
  }
  // The event's payload is the JSON text null; the new password and message wait in the stores
  // under the window's label. plan->window is read only below, for a window still to be made.
  if (plan->reuse) {
    app->windows->unminimize(plan->label);
    app->windows->show(plan->label);
    app->windows->focus(plan->label);
    app->windows->emit("viewer-reopen", "null", plan->label);
    return {};
  }
  const auto& w = *plan->window;
  WindowSpec spec;
  spec.label = w.label;
  spec.page = w.page;
  spec.title = w.title;
  spec.width = w.width;
  spec.height = w.height;
  spec.min_width = w.min_width;
  spec.min_height = w.min_height;
  spec.background_throttling = false;
  if (auto made = app->windows->open(std::move(spec)); !made) {
    // The one-shot values were for a window that never came.
    st->viewer_passwords.with([&](auto& m) { m.erase(w.label); });
    st->viewer_messages.with([&](auto& m) { m.erase(w.label); });
    return std::unexpected(made.error());
  }
  return {};
}

// Erases both values whether or not the page took them; an absent key is no error. Without this, a
// later window given the same label could take a value meant for the closed one.
static void forget_viewer_entries(const AppHandle& app, const std::string& label) {
  app->state->viewer_passwords.with([&](auto& m) { m.erase(label); });
  app->state->viewer_messages.with([&](auto& m) { m.erase(label); });
}

ViewerFiles register_viewer_commands(CommandTable& table, ClipPtr clipx) {
  table.set_call("open_viewer", [](Ctx& ctx) -> Outcome {
    auto a = read_args(ctx, arg::text("target"), arg::opt_text("password"), arg::opt_text("quality"),
                       arg::opt_text("message"));
    if (!a) return fail(a);
    const auto& [target, password, quality, message] = *a;
    return done(open_viewer_window(ctx.app(), target, password, quality, message));
  });
  table.set_call("take_viewer_password",
                 [](Ctx& ctx) { return take(ctx, &AppState::viewer_passwords); });
  table.set_call("take_viewer_message",
                 [](Ctx& ctx) { return take(ctx, &AppState::viewer_messages); });

  table.set_call("host_verify", host_verify);
  table.set_call("alias_check", [](Ctx& ctx) {
    return trusted(
        ctx,
        [](trust::Trust& t, const std::string& alias, const std::string& id) {
          return text_answer(std::string(trust::to_string(t.alias_check(alias, id))));
        },
        arg::text("alias"), arg::text("id"));
  });
  table.set_call("alias_pin", [](Ctx& ctx) {
    return trusted(
        ctx, [](trust::Trust& t, const std::string& alias, const std::string& id) { return done(t.alias_pin(alias, id)); },
        arg::text("alias"), arg::text("id"));
  });
  table.set_call("host_repin", [](Ctx& ctx) {
    return trusted(
        ctx,
        [](trust::Trust& t, const std::string& target, const std::string& key) {
          return done(t.host_repin(target, key));
        },
        arg::text("target"), arg::text("key"));
  });

  table.set_call("viewer_identity", viewer_identity);
  table.set_call("viewer_pub", [](Ctx& ctx) {
    return trusted(ctx, [](trust::Trust& t) { return text_answer(t.identity().public_key_text()); });
  });
  table.set_call("sign_offer", [](Ctx& ctx) {
    return trusted(
        ctx,
        [](trust::Trust& t, const std::string& session, const std::string& sdp) {
          // The text "viewer" is fixed here, so the page supplies only the session and the
          // description to be signed.
          return Answer(Ordered(t.identity().sign_sdp(session, "viewer", sdp)));
        },
        arg::text("session"), arg::text("sdp"));
  });
  table.set_task("pake_respond", pake_respond_task);
  table.set_call("pake_confirmed", [](Ctx& ctx) {
    return trusted(
        ctx,
        [](trust::Trust& t, const std::string& session, const std::string& confirm) {
          return Answer(Ordered(t.pake_confirmed(session, confirm)));
        },
        arg::text("session"), arg::text("confirm"));
  });

  table.set_task("clipx_files", [clipx](Ctx ctx) { return clipx_files_task(clipx, std::move(ctx)); });
  // Makes a registrar bound to one queue, so the commands registered through it share one order.
  // `table` is captured by reference because it is used only while registering; the stored handler
  // copies clipx, queue and job and needs no local of this function.
  auto queued = [&table, clipx](std::shared_ptr<PoolQueue> queue) {
    return [&table, clipx, queue](std::string_view name, PoolQueue::Job job) {
      table.set_deferred(name, [clipx, queue, job](Ctx& ctx, Responder respond) {
        queue->run(clipx, ctx, std::move(respond), job);
      });
    };
  };
  auto sending = queued(std::make_shared<PoolQueue>());
  sending("clipx_read", clipx_read);
  sending("clipx_read_sha", clipx_read_sha);
  auto receive_queue = std::make_shared<PoolQueue>();
  auto receiving = queued(receive_queue);
  receiving("clipx_recv_begin", clipx_recv_begin);
  receiving("clipx_recv_chunk", clipx_recv_chunk);
  // A lambda passed as a job must capture nothing, because PoolQueue::Job is a plain function
  // pointer; its inputs come through the two parameters.
  receiving("clipx_recv_file_end", [](clipx::ClipX& c, Ctx& ctx) -> Outcome {
    auto a = read_args(ctx, arg::u32("id"), arg::count("i"), arg::text("sha256"));
    if (!a) return fail(a);
    const auto& [id, i, sha] = *a;
    return done(c.recv_file_end(ctx.window(), id, i, sha));
  });
  receiving("clipx_recv_cancel", [](clipx::ClipX& c, Ctx& ctx) -> Outcome {
    auto id = ctx.u32("id");
    if (!id) return fail(id);
    c.recv_cancel(ctx.window(), *id);
    return null_answer();
  });
  table.set_task("clipx_recv_done", [clipx, receive_queue](Ctx ctx) {
    return clipx_recv_done_task(clipx, receive_queue, std::move(ctx));
  });
  table.set_call("clipx_reveal", [clipx](Ctx& ctx) -> Outcome {
    auto dir = ctx.text("dir");
    if (!dir) return fail(dir);
    return done(clipx->reveal(*dir));
  });

  table.set_call("clip_read", [clipx](Ctx&) -> Outcome {
    auto text = clipx->clip_read();
    return Answer(text ? Ordered(*text) : Ordered(nullptr));
  });
  table.set_call("clip_write", [clipx](Ctx& ctx) -> Outcome {
    auto text = ctx.text("text");
    if (!text) return fail(text);
    return done(clipx->clip_write(*text));
  });
  table.set_task("clipx_image_get",
                 [clipx](Ctx ctx) { return clipx_image_get_task(clipx, std::move(ctx)); });
  table.set_task("clipx_image_set",
                 [clipx](Ctx ctx) { return clipx_image_set_task(clipx, std::move(ctx)); });
  table.set_call("clipx_demo", [](Ctx&) -> Outcome {
    const auto hooks = clipx::demo_hooks();
    Ordered o;
    o["offer"] = hooks.offer;
    o["autoget"] = hooks.autoget;
    return Answer(std::move(o));
  });
  table.set_call("demo_retry", [](Ctx&) { return Answer(Ordered(clipx::demo_retry())); });
  ViewerFiles files;
  files.window_end = [clipx, receive_queue](const AppHandle& app, const std::string& label) {
    forget_viewer_entries(app, label);
    // A chunk queued just before the window closed still runs first, against state that
    // drop_window has not yet removed.
    receive_queue->post(app, [clipx, label] { clipx->drop_window(label); });
  };
  files.settle = [receive_queue](const AppHandle& app, std::chrono::milliseconds limit) {
    // The strand runs its work in order, so once this marker runs, everything posted before it has
    // run. The marker shares the promise because after a timeout this function has returned and
    // the late marker still sets it. Calling this from a job on the same strand would block the
    // marker and use up the whole limit.
    auto reached = std::make_shared<std::promise<void>>();
    auto future = reached->get_future();
    receive_queue->post(app, [reached] { reached->set_value(); });
    // With a limit of 200 ms, work that takes 50 ms gives true after about 50 ms; work that takes
    // 300 ms gives false after 200 ms and carries on.
    return future.wait_for(limit) == std::future_status::ready;
  };
  return files;
}

}  // namespace vxr::app
