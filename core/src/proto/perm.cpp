/*
 * Reads and writes the permission set and the quality mode as JSON and as text. One table of name,
 * member pointer and required flag drives the readers and writers of the permission set, so they
 * cannot disagree about names. Quality words sit in a second table, where a word's position is the
 * number of its mode.
 */
#include "proto/perm.h"

#include <array>

namespace vxr::core::proto {
namespace {

struct Switch {
  std::string_view name;
  bool Perm::*member;
  bool required;
};

// Row order is the output order of the ordered and text forms. A switch added to Perm but not here
// would be neither read nor written.
constexpr std::array<Switch, 8> kSwitches{{
    {"input", &Perm::input, true},
    {"clipboard", &Perm::clipboard, true},
    {"files", &Perm::files, true},
    {"files_from_host", &Perm::files_from_host, false},
    {"audio", &Perm::audio, true},
    {"restart", &Perm::restart, false},
    {"diag", &Perm::diag, false},
    {"recording", &Perm::recording, false},
}};

// Indexed by the enum's value, so the order must match QualityMode: Balanced is 2 and finds
// "balanced".
constexpr std::array<std::string_view, 4> kWords{"auto", "best", "balanced", "speed"};

}  // namespace

json::Status read_json(const json::Doc& doc, Perm& out) {
  // Filled aside and copied at the end, so a failed read leaves out untouched.
  Perm p;
  json::Fields f(doc);
  for (const auto& s : kSwitches) {
    if (s.required) {
      f.required(s.name, p.*s.member);
    } else {
      f.optional(s.name, p.*s.member);
    }
  }
  if (!f.ok()) return f.status();
  out = p;
  return {};
}

std::expected<Perm, json::Error> Perm::deserialize(const json::Doc& doc) {
  Perm p;
  if (auto st = read_json(doc, p); !st) return std::unexpected(st.error());
  return p;
}

void to_json(json::Ordered& doc, const Perm& perm) {
  doc = json::Ordered::object();
  for (const auto& s : kSwitches) doc[std::string(s.name)] = perm.*s.member;
}

json::Value Perm::to_value() const {
  json::Value v = json::Value::object();
  for (const auto& s : kSwitches) v[std::string(s.name)] = this->*s.member;
  return v;
}

void Perm::write_field(std::string& out) const {
  json::Ordered doc = *this;
  out += "\"perm\":";
  out += json::dump(doc);
}

void Perm::write_field_pretty(std::string& out, std::string_view indent,
                              std::string_view unit) const {
  // No comma is written before or after the member; separating it from its neighbours is left to
  // the caller.
  out += '\n';
  out += indent;
  out += "\"perm\": {";
  for (std::size_t i = 0; i < kSwitches.size(); ++i) {
    out += '\n';
    out += indent;
    out += unit;
    out += '"';
    out += kSwitches[i].name;
    out += "\": ";
    out += this->*kSwitches[i].member ? "true" : "false";
    if (i + 1 < kSwitches.size()) out += ',';
  }
  out += '\n';
  out += indent;
  out += '}';
}

std::string to_text(const Perm& perm) {
  std::string out = "Perm { ";
  for (std::size_t i = 0; i < kSwitches.size(); ++i) {
    if (i > 0) out += ", ";
    out += kSwitches[i].name;
    out += ": ";
    out += perm.*kSwitches[i].member ? "true" : "false";
  }
  out += " }";
  return out;
}

std::string to_text(const std::optional<Perm>& perm) {
  return perm ? "Some(" + to_text(*perm) + ")" : "None";
}

std::string_view word(QualityMode mode) { return kWords[static_cast<std::size_t>(mode)]; }

std::optional<QualityMode> quality_mode_from_word(std::string_view w) {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == w) return static_cast<QualityMode>(i);
  }
  return std::nullopt;
}

json::Status read_json(const json::Doc& doc, QualityMode& out) {
  std::optional<QualityMode> mode;
  if (doc.is_string()) {
    mode = quality_mode_from_word(doc.get_ref<const std::string&>());
  } else if (doc.is_number_unsigned()) {
    // The range is checked before the cast: 3 becomes Speed, while 4 leaves mode empty and the
    // read fails.
    if (auto n = doc.get<std::uint64_t>(); n < kWords.size()) mode = static_cast<QualityMode>(n);
  } else if (doc.is_object() && doc.size() == 1) {
    const auto& [name, value] = *doc.get_ref<const json::Doc::object_t&>().begin();
    // Both {"best": null} and {"best": {}} select Best; {"best": 1} is refused.
    const bool unit = value.is_null() || (value.is_object() && value.empty());
    if (unit) mode = quality_mode_from_word(name);
  }
  if (!mode) return std::unexpected(json::Error("not a quality mode"));
  out = *mode;
  return {};
}

}  // namespace vxr::core::proto
