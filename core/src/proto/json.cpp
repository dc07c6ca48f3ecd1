/*
 * Reads JSON text strictly into a tree that still shows repeated names, and writes trees back as
 * text. `parse` refuses some input up front, then lets nlohmann's parser send its events to
 * `Builder`, which grows the tree in place. Record readers take members out of that tree through
 * `Fields`, whose `find` detects the repeats the tree has kept. `to_value` instead folds repeats
 * away for generic use.
 */
#include "proto/json.h"

#include <utility>

namespace vxr::core::json {
namespace {

using Members = Doc::object_t::Container;

// Builds a Doc from nlohmann's SAX events. Unlike nlohmann's DOM parser it
// keeps repeated member names (so records can refuse them) and enforces the
// depth limit. Pointers on the stack stay valid: a container only grows while
// it is the innermost open one.
class Builder {
 public:
  using number_integer_t = Doc::number_integer_t;
  using number_unsigned_t = Doc::number_unsigned_t;
  using number_float_t = Doc::number_float_t;
  using string_t = Doc::string_t;
  using binary_t = Doc::binary_t;

  bool null() { return put(Doc(nullptr)); }
  bool boolean(bool v) { return put(Doc(v)); }
  // The parser sorts numbers by how they are written: 7 arrives as unsigned, -7 as signed, 7.0 as
  // float, and an integer too large for 64 bits as float too. The unsigned reader relies on this
  // to refuse the last three.
  bool number_integer(number_integer_t v) { return put(Doc(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Doc(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Doc(v)); }
  bool string(string_t& v) { return put(Doc(std::move(v))); }
  bool binary(binary_t&) { return fail("binary value"); }

  bool start_object(std::size_t) { return open(Doc::value_t::object); }
  bool start_array(std::size_t) { return open(Doc::value_t::array); }
  // One slot is enough, because `place` uses the name up before the next one arrives: in
  // {"a":{"b":1}} the name "a" is taken when the inner object opens.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Returning false ends the parse, and `fail` keeps the first reason given.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

  Doc take() { return std::move(root_); }
  const Error& error() const { return error_; }

 private:
  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  // Places a value at the current position and returns where it landed.
  Doc* place(Doc&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Doc& top = *stack_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Doc::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    // Appends through the underlying vector, because the ordered map's own insertion skips a name
    // it already holds. {"a":1,"a":2} thus keeps both members for `find` to refuse.
    auto& members = static_cast<Members&>(top.get_ref<Doc::object_t&>());
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  bool put(Doc&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Doc::value_t type) {
    // Checked before the push: with 127 containers open, the 128th is refused.
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) return fail("nested too deeply");
    // The empty container goes into its parent first and is then filled through the pointer, so
    // `close` has nothing to do but pop.
    stack_.push_back(place(Doc(type)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Doc root_;
  // The open containers, outermost first. They point into `root_`, so the builder must not be
  // moved or copied during a parse.
  std::vector<Doc*> stack_;
  string_t key_;
  Error error_;
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

std::expected<Doc, Error> parse(std::string_view text) {
  // nlohmann skips a byte-order mark; it is no JSON white space, so refuse it.
  if (text.starts_with(kBom)) return std::unexpected(Error("byte-order mark"));
  // nlohmann's lexer takes a NUL byte for the end of input, which would let
  // anything after it through. No valid text holds one (inside strings a raw
  // control character is invalid too).
  if (text.find('\0') != std::string_view::npos) return std::unexpected(Error("NUL byte"));
  Builder builder;
  bool ok = false;
  try {
    // `strict` makes text after the first value an error, and comments are refused rather than
    // skipped.
    ok = Doc::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true,
                        /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  }
  if (!ok) {
    return std::unexpected(builder.error().empty() ? Error("unreadable") : builder.error());
  }
  return builder.take();
}

// Assigning by name lets a later repeat overwrite an earlier one: {"a":1,"a":2} becomes {"a":2}.
// The recursion goes as deep as the tree, which `parse` limits.
Value to_value(const Doc& doc) {
  switch (doc.type()) {
    case Doc::value_t::object: {
      Value out = Value::object();
      for (const auto& [k, v] : doc.get_ref<const Doc::object_t&>()) out[k] = to_value(v);
      return out;
    }
    case Doc::value_t::array: {
      Value out = Value::array();
      for (const auto& v : doc) out.push_back(to_value(v));
      return out;
    }
    case Doc::value_t::string: return doc.get_ref<const std::string&>();
    case Doc::value_t::boolean: return doc.get<bool>();
    case Doc::value_t::number_integer: return doc.get<std::int64_t>();
    case Doc::value_t::number_unsigned: return doc.get<std::uint64_t>();
    case Doc::value_t::number_float: return doc.get<double>();
    default: return nullptr;
  }
}

Doc to_doc(const Value& value) { return Doc(value); }

namespace {
template <class J>
std::string dump_any(const J& value, int indent) {
  try {
    return value.dump(indent, ' ', false, J::error_handler_t::replace);
  } catch (const std::exception&) {
    // No JSON value is written as empty text, so callers can tell this failure from a result.
    return {};
  }
}
}  // namespace

std::string dump(const Value& value) { return dump_any(value, -1); }
std::string dump(const Ordered& value) { return dump_any(value, -1); }
std::string dump_pretty(const Ordered& value, int indent) { return dump_any(value, indent); }

Status read_json(const Doc& doc, std::string& out) {
  if (!doc.is_string()) return std::unexpected(Error("expected a string"));
  out = doc.get_ref<const std::string&>();
  return {};
}

Status read_json(const Doc& doc, bool& out) {
  if (!doc.is_boolean()) return std::unexpected(Error("expected true or false"));
  out = doc.get<bool>();
  return {};
}

// Integers are converted, and beyond 2^53 they may be rounded: 9007199254740993 reads as
// 9007199254740992.
Status read_json(const Doc& doc, double& out) {
  if (!doc.is_number()) return std::unexpected(Error("expected a number"));
  out = doc.get<double>();
  return {};
}

Status read_json(const Doc& doc, Value& out) {
  out = to_value(doc);
  return {};
}

// Only a pointer is kept, so `doc` must outlive this object. The failure set here also protects
// `find`, whose `get_ref` would throw on anything but an object: `get` returns early once the
// status has failed.
Fields::Fields(const Doc& doc) : doc_(&doc) {
  if (!doc.is_object()) status_ = std::unexpected(Error("expected an object"));
}

std::expected<const Doc*, Error> Fields::find(std::string_view name) const {
  const Doc* found = nullptr;
  // Walks on to the end after a match, since only that reveals a later repeat. The pointer
  // returned leads into the document.
  for (const auto& [k, v] : doc_->get_ref<const Doc::object_t&>()) {
    if (k != name) continue;
    if (found) return std::unexpected("duplicate member " + std::string(name));
    found = &v;
  }
  return found;
}

// Looks at "t" alone and accepts any string, so judging an unknown tag is left to the caller.
std::expected<std::string, Error> tag(const Doc& doc) {
  if (!doc.is_object()) return std::unexpected(Error("expected an object"));
  std::string t;
  Fields f(doc);
  f.required("t", t);
  if (!f.ok()) return std::unexpected(f.status().error());
  return t;
}

}  // namespace vxr::core::json
