// The GNOME desktop-picture settings through GIO's GSettings.
#include "wallpaper/wallpaper.h"

#include "runtime/glib_ptr.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <array>
#include <memory>

namespace vxr::core::wallpaper {
namespace {

using runtime::GRef;
using runtime::GText;

// Lets unique_ptr give back the reference that the schema lookup in open() returns, on its early
// exits as well.
struct SchemaUnref {
  void operator()(GSettingsSchema* s) const { g_settings_schema_unref(s); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;

// Light and dark variants: GNOME shows one or the other by the colour scheme,
// so both are hidden and restored.
constexpr std::array<const char*, 2> kSlotKeys = {"picture-uri", "picture-uri-dark"};

// Every call goes through open() first, so a missing schema becomes an error text and no handle is
// kept between calls. Slot numbers are positions in the key list open() builds; pictures() and
// set_picture() share that list, so an address read at one position is written back to the same
// key.
class GSettingsDesktop final : public Desktop {
 public:
  explicit GSettingsDesktop(std::string schema) : schema_id_(std::move(schema)) {}

  std::expected<std::vector<std::optional<std::string>>, std::string> pictures() override {
    auto opened = open();
    if (!opened) return std::unexpected(opened.error());
    std::vector<std::optional<std::string>> out;
    for (const char* key : opened->keys) {
      GText value(g_settings_get_string(opened->settings.get(), key));
      // An unset picture is an empty string in GSettings. It still takes an entry, as none,
      // because dropping it would shift the later slots.
      if (value && *value.get() != '\0') {
        out.emplace_back(value.get());
      } else {
        out.emplace_back(std::nullopt);
      }
    }
    return out;
  }

  std::expected<void, std::string> set_picture(size_t slot, const std::string& uri) override {
    auto opened = open();
    if (!opened) return std::unexpected(opened.error());
    if (slot >= opened->keys.size()) return std::unexpected(fmt::format("tapeta: brak pola {}", slot));
    const char* key = opened->keys[slot];
    // GSettings returns FALSE when the key is not writable, for instance when an administrator has
    // locked it.
    if (!g_settings_set_string(opened->settings.get(), key, uri.c_str())) {
      return std::unexpected(fmt::format("tapeta: ustawienie {} {} zablokowane", schema_id_, key));
    }
    // Writes to dconf are asynchronous; the change must be out before we
    // report it (and before the process may end).
    g_settings_sync();
    return {};
  }

 private:
  struct Opened {
    GRef<GSettings> settings;
    std::vector<const char*> keys;
  };

  std::expected<Opened, std::string> open() const {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not owned
    // The lookup comes first because GSettings aborts the process when asked for a schema that is
    // not installed. TRUE also searches the parent sources, and the source itself is null when the
    // system has no schemas at all.
    SchemaPtr schema(source ? g_settings_schema_source_lookup(source, schema_id_.c_str(), TRUE)
                            : nullptr);
    if (!schema) {
      return std::unexpected(
          fmt::format("tapeta: brak schematu GSettings {} - zmiana tapety niemozliwa", schema_id_));
    }
    Opened o;
    for (const char* key : kSlotKeys) {
      // Reading a key the schema lacks would abort too, so an older schema without the dark
      // variant simply yields one slot.
      if (g_settings_schema_has_key(schema.get(), key)) o.keys.push_back(key);
    }
    o.settings = GRef<GSettings>::adopt(g_settings_new_full(schema.get(), nullptr, nullptr));
    return o;
  }

  std::string schema_id_;
};

}  // namespace

std::unique_ptr<Desktop> gsettings_desktop(std::string schema) {
  return std::make_unique<GSettingsDesktop>(std::move(schema));
}

}  // namespace vxr::core::wallpaper
