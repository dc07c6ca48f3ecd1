// The permission set of one viewer session and the viewer's image-quality
// preference: plain values shared by the session, the host controller, the
// stored trust files and the wire messages.
#pragma once

#include "proto/json.h"
#include "proto/quality_mode.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vxr::core::proto {

// Eight switches, in this declaration order wherever an order shows (JSON
// records, text form). No constraint holds between them.
struct Perm {
  bool input = false;
  bool clipboard = false;
  bool files = false;            // files sent by the viewer to this computer
  bool files_from_host = false;  // files sent from this computer to the viewer
  bool audio = false;
  bool restart = false;
  bool diag = false;
  bool recording = false;

  bool operator==(const Perm&) const = default;

  // Reads one JSON object: input, clipboard, files and audio are required, the
  // others default to false; every present switch must be true or false.
  // Unknown members are skipped, a switch named twice fails. With several
  // required switches missing the error names the first in declaration order.
  static std::expected<Perm, json::Error> deserialize(const json::Doc& doc);

  // The object as a generic tree (its members then come out sorted by name).
  json::Value to_value() const;

  // Appends `"perm":{...}` in compact form, members in declaration order.
  void write_field(std::string& out) const;
  // Appends the member "perm" of a pretty document: a line break, `indent`
  // (the document's current indentation), `"perm": {`, one line per switch
  // indented by `indent` + `unit`, and the closing brace on its own line.
  void write_field_pretty(std::string& out, std::string_view indent, std::string_view unit) const;
};

json::Status read_json(const json::Doc& doc, Perm& out);
// Record form (declaration order), for `Ordered` documents: `doc["perm"] = perm`.
void to_json(json::Ordered& doc, const Perm& perm);

// Log form: `Perm { input: true, clipboard: false, ... }`; an optional set is
// `Some(Perm { ... })` or `None`.
std::string to_text(const Perm& perm);
std::string to_text(const std::optional<Perm>& perm);

// QualityMode itself (and its log form `debug_name`) is in quality_mode.h,
// free of JSON for the video pipeline; its wire forms follow.

// The wire word: "auto", "best", "balanced", "speed".
std::string_view word(QualityMode mode);
// The exact (lower-case) word's mode; none for anything else.
std::optional<QualityMode> quality_mode_from_word(std::string_view word);

// Reads a mode from a member value: the word; an integer 0..3; or an object
// with exactly one member named by a word whose value is null or {}.
json::Status read_json(const json::Doc& doc, QualityMode& out);

}  // namespace vxr::core::proto
