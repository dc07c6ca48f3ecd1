// Reading tagged messages (internal to the proto module): the tag selects one
// reader from a table; the message is refused when the tag is missing,
// repeated, not a string or not in the table.
#pragma once

#include "proto/json.h"

#include <expected>
#include <string>
#include <span>
#include <string_view>

namespace vxr::core::proto::detail {

template <class Body>
struct TagReader {
  std::string_view tag;
  json::Status (*read)(const json::Doc& doc, Body& out);
};

// The variant's reader fills the members it declares into a default `V`.
template <class Body, class V>
json::Status read_variant(const json::Doc& doc, Body& out) {
  V v{};
  if (auto st = read_json(doc, v); !st) return st;
  out = std::move(v);
  return {};
}

// A variant without members: anything beside "t" is ignored.
template <class Body, class V>
json::Status read_empty(const json::Doc&, Body& out) {
  out = V{};
  return {};
}

template <class Body>
std::expected<Body, json::Error> read_tagged(std::string_view text,
                                             std::span<const TagReader<Body>> readers) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto tag = json::tag(*doc);
  if (!tag) return std::unexpected(std::move(tag.error()));
  for (const auto& r : readers) {
    if (r.tag != *tag) continue;
    Body body;
    if (auto st = r.read(*doc, body); !st) return std::unexpected(std::move(st.error()));
    return body;
  }
  return std::unexpected("unknown tag " + *tag);
}

}  // namespace vxr::core::proto::detail
