// The one strict JSON reader every protocol and stored file of the system uses,
// and the two writers. Stored files are read through json_file.h.
//
// Reading happens in two steps. `parse` turns a text into a `Doc`: the value
// exactly as written, members in document order, repeated names kept, integers
// told apart from numbers written with a fraction or exponent. A record reader
// then walks one object of it with `Fields`, which declares the record's
// members one by one (required or with a default); only declared members are
// looked at, so unknown members are skipped at any depth and may repeat, while
// a declared member met twice fails the record. A member whose type is a
// generic JSON value is handed over as a `Value`, in which a repeated name keeps
// its last value.
//
// `parse` refuses: anything not exactly one JSON value (RFC 8259), characters
// after it other than space, tab, CR and LF, and arrays/objects nested more
// than 127 levels (the outermost counting as one).
//
// Writing: declared records are built as `Ordered` (declaration order, "t"
// first); generic trees are `Value`, whose objects come out in ascending byte
// order of their names. `dump` writes either compactly with nlohmann's escaping
// and number form (shortest round-trip floats, "1.0", non-finite as null).
//
// Failure reasons (`Error`) are for logs and tests only; no peer sees them.
// All functions are pure and may be called from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vxr::core::json {

// A generic JSON tree: objects keyed in ascending byte order, one value per name.
using Value = nlohmann::json;
// A declared record being written: members in insertion order.
using Ordered = nlohmann::ordered_json;
// A parsed document as written (see above). Read it only through `Fields` and
// the `read_json` overloads: nlohmann's own lookups would see the first of
// repeated names only.
using Doc = nlohmann::ordered_json;

using Error = std::string;
using Status = std::expected<void, Error>;

inline constexpr int kMaxDepth = 127;

// The text as one document, or why not.
std::expected<Doc, Error> parse(std::string_view text);

// The generic tree of a parsed value: a repeated name keeps its last value.
Value to_value(const Doc& doc);
// A tree as a document again, for reading a record out of a generic value.
Doc to_doc(const Value& value);

// Compact text; never throws. Invalid UTF-8 in a string is written as U+FFFD.
std::string dump(const Value& value);
std::string dump(const Ordered& value);
// Pretty text with `indent` spaces per level (the stored files' form).
std::string dump_pretty(const Ordered& value, int indent);

// ---- reading values --------------------------------------------------------
// `read_json(doc, out)` reads one value into `out` by the strict type rules.
// Record types add their own overload in their namespace (found by ADL).

Status read_json(const Doc& doc, std::string& out);
Status read_json(const Doc& doc, bool& out);
Status read_json(const Doc& doc, double& out);  // any number, integers included
Status read_json(const Doc& doc, Value& out);   // anything, null included

// Any unsigned integer type: only an integer written without sign, fraction or
// exponent, inside the type's range.
template <class U>
  requires(std::unsigned_integral<U> && !std::same_as<U, bool>)
Status read_json(const Doc& doc, U& out) {
  if (!doc.is_number_unsigned()) return std::unexpected(Error("expected an unsigned integer"));
  const auto v = doc.get<std::uint64_t>();
  if (v > std::numeric_limits<U>::max()) return std::unexpected(Error("integer out of range"));
  out = static_cast<U>(v);
  return {};
}

template <class T>
Status read_json(const Doc& doc, std::optional<T>& out);
template <class T>
Status read_json(const Doc& doc, std::vector<T>& out);

// null gives none; anything else must read as T.
template <class T>
Status read_json(const Doc& doc, std::optional<T>& out) {
  if (doc.is_null()) {
    out.reset();
    return {};
  }
  T v{};
  if (auto st = read_json(doc, v); !st) return st;
  out = std::move(v);
  return {};
}

template <class T>
Status read_json(const Doc& doc, std::vector<T>& out) {
  if (!doc.is_array()) return std::unexpected(Error("expected an array"));
  std::vector<T> items;
  items.reserve(doc.size());
  for (const auto& element : doc) {
    T v{};
    if (auto st = read_json(element, v); !st) return st;
    items.push_back(std::move(v));
  }
  out = std::move(items);
  return {};
}

// Reads the declared members of one object. Each call looks up one member by
// its exact name; the first failure is kept and later calls do nothing, so a
// record reader is a straight list of calls ending in `status()`:
//
//   Fields f(doc);
//   f.required("id", e.id).optional("size", e.size);
//   return f.status();
//
// `optional` leaves `out` as it was (the default) when the member is absent;
// null is refused unless `out` is itself a std::optional or a Value.
class Fields {
 public:
  explicit Fields(const Doc& doc);

  template <class T>
  Fields& required(std::string_view name, T& out) {
    return get(name, out, true);
  }
  template <class T>
  Fields& optional(std::string_view name, T& out) {
    return get(name, out, false);
  }
  const Status& status() const { return status_; }
  bool ok() const { return status_.has_value(); }

 private:
  // The one member called `name`; none when absent; failure when repeated.
  std::expected<const Doc*, Error> find(std::string_view name) const;

  template <class T>
  Fields& get(std::string_view name, T& out, bool required) {
    if (!status_) return *this;
    auto member = find(name);
    if (!member) {
      status_ = std::unexpected(std::move(member.error()));
    } else if (*member == nullptr) {
      if (required) status_ = std::unexpected("missing member " + std::string(name));
    } else if (auto st = read_json(**member, out); !st) {
      status_ = std::unexpected("member " + std::string(name) + ": " + st.error());
    }
    return *this;
  }

  const Doc* doc_;
  Status status_;
};

// The tag of a message object: its one member "t", a string. A missing,
// repeated or non-string "t", or a document that is no object, fails.
std::expected<std::string, Error> tag(const Doc& doc);

// The record read from a whole text by its `read_json` overload.
template <class T>
std::expected<T, Error> read_text(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  T v{};
  if (auto st = read_json(*doc, v); !st) return std::unexpected(std::move(st.error()));
  return v;
}

}  // namespace vxr::core::json
