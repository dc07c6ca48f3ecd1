#include "platform/x11/session_lock.h"

#include <gio/gio.h>

#include <cstdlib>
#include <string>

namespace vxr::core::platform_x11 {
namespace {

constexpr int kTimeoutMs = 500;
constexpr auto kRetryAfter = std::chrono::seconds(30);

struct ObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;

// logind's object for this process's session: by XDG_SESSION_ID when set,
// else "auto", which logind resolves to the caller's session.
std::string session_path(GDBusConnection* bus) {
  const char* id = std::getenv("XDG_SESSION_ID");
  if (!id || !*id) return "/org/freedesktop/login1/session/auto";
  GError* raw = nullptr;
  Variant reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "GetSession", g_variant_new("(s)", id), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
      kTimeoutMs, nullptr, &raw));
  Error err(raw);
  if (!reply) return "/org/freedesktop/login1/session/auto";
  const char* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  return path;
}

}  // namespace

struct SessionLock::Bus {
  std::unique_ptr<GDBusConnection, ObjectUnref> connection;
  std::string path;
};

SessionLock::SessionLock() = default;
SessionLock::~SessionLock() = default;

bool SessionLock::locked() {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (!bus_) {
    if (now < retry_at_) return false;
    GError* raw = nullptr;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
    Error err(raw);
    if (!c) {
      retry_at_ = now + kRetryAfter;
      return false;
    }
    bus_ = std::make_unique<Bus>();
    bus_->connection.reset(c);
    bus_->path = session_path(c);
  }
  GError* raw = nullptr;
  Variant reply(g_dbus_connection_call_sync(
      bus_->connection.get(), "org.freedesktop.login1", bus_->path.c_str(),
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &raw));
  Error err(raw);
  if (!reply) {
    bus_.reset();
    retry_at_ = now + kRetryAfter;
    return false;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  Variant value(inner);
  return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
         g_variant_get_boolean(value.get());
}

}  // namespace vxr::core::platform_x11
