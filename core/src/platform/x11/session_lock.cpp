#include "platform/x11/session_lock.h"

#include "log/log.h"
#include "runtime/glib_ptr.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace vxr::core::platform_x11 {
namespace {

using runtime::GErrorPtr;
using runtime::GRef;
using runtime::GText;
using runtime::GVariantPtr;

constexpr std::string_view kTarget = "vxr_core::platform_x11";
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
// The calls block only the watch's own thread; the limit keeps a hung bus
// from holding it for good.
constexpr int kCallTimeoutMs = 5000;
// Without a bus or a session the watch tries again this much later.
constexpr guint kRetrySecs = 30;

GVariantPtr call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                 GVariant* args, const GVariantType* reply_type, GCancellable* cancel) {
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(bus, kLogind, path, interface, method, args, reply_type,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancel,
                                                &raw));
  GErrorPtr err(raw);
  return reply;
}

// logind's object of this process's login session. Its change signals come
// from that object's own path, never from the "auto" alias, so the alias
// only gives the session's name.
std::optional<std::string> session_path(GDBusConnection* bus, GCancellable* cancel) {
  std::string id;
  if (const char* env = std::getenv("XDG_SESSION_ID"); env && *env) {
    id = env;
  } else {
    // "auto": the caller's session, or its user's graphical session when the
    // caller runs outside one (started by the user's service manager).
    GVariantPtr reply = call(bus, "/org/freedesktop/login1/session/auto", "org.freedesktop.DBus.Properties",
                             "Get", g_variant_new("(ss)", kSessionInterface, "Id"), G_VARIANT_TYPE("(v)"),
                             cancel);
    if (!reply) return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    GVariantPtr value(inner);
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
    id = g_variant_get_string(value.get(), nullptr);
  }
  GVariantPtr reply = call(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession",
                           g_variant_new("(s)", id.c_str()), G_VARIANT_TYPE("(o)"), cancel);
  if (!reply) return std::nullopt;
  const char* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  return std::string(path);
}

}  // namespace

// Everything but `locked` and the cancellable belongs to the watch's thread,
// which runs `loop` on `context`; GIO emits the proxy's and the bus's signals
// there, since both are made on that thread.
struct SessionLock::Watch {
  runtime::GMainContextPtr context{g_main_context_new()};
  runtime::GMainLoopPtr loop{g_main_loop_new(context.get(), FALSE)};
  GRef<GCancellable> cancel = GRef<GCancellable>::adopt(g_cancellable_new());
  std::atomic<bool> locked{false};
  std::thread thread;

  GRef<GDBusConnection> bus;
  GRef<GDBusProxy> proxy;

  void attach();
  void detach();
  void retry_later();
  void refresh();
  static void run(Watch* w);
};

void SessionLock::Watch::refresh() {
  GVariantPtr value(proxy ? g_dbus_proxy_get_cached_property(proxy.get(), "LockedHint") : nullptr);
  // No cached value: logind left the bus (GIO drops the cache then) or
  // never answered.
  locked = value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
           g_variant_get_boolean(value.get());
}

void SessionLock::Watch::attach() {
  GError* raw = nullptr;
  GText address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancel.get(), &raw));
  GErrorPtr address_err(raw);
  if (!address) return retry_later();
  // A connection of our own: the shared one would end the process when the
  // bus goes away, and would outlive a change of the bus address.
  raw = nullptr;
  bus = GRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address.get(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel.get(), &raw));
  GErrorPtr bus_err(raw);
  if (!bus) return retry_later();
  g_signal_connect(bus.get(), "closed",
                   G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
                     auto* w = static_cast<Watch*>(self);
                     w->detach();
                     w->retry_later();
                   }),
                   this);
  auto path = session_path(bus.get(), cancel.get());
  if (!path) {
    detach();
    return retry_later();
  }
  raw = nullptr;
  proxy = GRef<GDBusProxy>::adopt(g_dbus_proxy_new_sync(
      bus.get(), GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS | G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START),
      nullptr, kLogind, path->c_str(), kSessionInterface, cancel.get(), &raw));
  GErrorPtr proxy_err(raw);
  if (!proxy) {
    detach();
    return retry_later();
  }
  g_signal_connect(proxy.get(), "g-properties-changed",
                   G_CALLBACK(+[](GDBusProxy*, GVariant*, GStrv, gpointer self) {
                     static_cast<Watch*>(self)->refresh();
                   }),
                   this);
  refresh();
  log::info(kTarget, "blokada ekranu: obserwuje sesje {}", *path);
}

void SessionLock::Watch::detach() {
  if (proxy) g_signal_handlers_disconnect_by_data(proxy.get(), this);
  proxy.reset();
  if (bus) {
    g_signal_handlers_disconnect_by_data(bus.get(), this);
    // Not the waiting close: a hung bus must not hold the thread.
    g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
  }
  bus.reset();
  locked = false;
}

void SessionLock::Watch::retry_later() {
  if (g_cancellable_is_cancelled(cancel.get())) return;
  GSource* source = g_timeout_source_new_seconds(kRetrySecs);
  g_source_set_callback(
      source,
      +[](gpointer self) -> gboolean {
        static_cast<Watch*>(self)->attach();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(source, context.get());
  g_source_unref(source);
}

void SessionLock::Watch::run(Watch* w) {
  g_main_context_push_thread_default(w->context.get());
  w->attach();
  g_main_loop_run(w->loop.get());
  w->detach();
  // Lets GIO finish what the closed connection and proxy still had queued.
  while (g_main_context_iteration(w->context.get(), FALSE)) {
  }
  g_main_context_pop_thread_default(w->context.get());
}

SessionLock::SessionLock() : watch_(std::make_unique<Watch>()) {
  try {
    watch_->thread = std::thread(&Watch::run, watch_.get());
  } catch (const std::system_error& e) {
    log::warn(kTarget, "blokada ekranu: brak watku obserwacji: {}", e.what());
  }
}

SessionLock::~SessionLock() {
  if (!watch_->thread.joinable()) return;
  g_cancellable_cancel(watch_->cancel.get());
  // Through the context rather than g_main_loop_quit at once: a quit before
  // the loop has started running would be lost.
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      watch_->loop.get(), nullptr);
  g_source_attach(source, watch_->context.get());
  g_source_unref(source);
  watch_->thread.join();
}

bool SessionLock::locked() const { return watch_->locked; }

}  // namespace vxr::core::platform_x11
