/*
 * Turns clipboard and file transfer records into JSON and back. Each record read here has a
 * `read_json` overload that declares its members through `json::Fields`; `FileEntry::deserialize`
 * calls its own directly, while `BinMsg::deserialize` has the reader chosen by the tag "t". For
 * writing, `BinMsg::to_json` visits the held variant and dumps the ordered object its `record`
 * overload builds.
 */
#include "proto/clipxfer.h"

#include "proto/tagged.h"

#include <array>

namespace vxr::core::clipxfer {

// The first failure stops the later reads, so after an error `out` may be half filled;
// `FileEntry::deserialize` drops it then.
json::Status read_json(const json::Doc& doc, FileEntry& out) {
  json::Fields f(doc);
  f.required("i", out.i).required("path", out.path).optional("size", out.size).optional("dir", out.dir);
  return f.status();
}

std::expected<FileEntry, json::Error> FileEntry::deserialize(const json::Doc& doc) {
  FileEntry e;
  if (auto st = read_json(doc, e); !st) return std::unexpected(st.error());
  return e;
}

void to_json(json::Ordered& doc, const FileEntry& entry) {
  doc = json::Ordered::object();
  doc["i"] = entry.i;
  doc["path"] = entry.path;
  doc["size"] = entry.size;
  doc["dir"] = entry.dir;
}

namespace bin_msg {

json::Status read_json(const json::Doc& doc, Blob& out) {
  json::Fields f(doc);
  f.required("id", out.id)
      .required("kind", out.kind)
      .required("size", out.size)
      .optional("offer", out.offer)
      .optional("i", out.i);
  return f.status();
}

json::Status read_json(const json::Doc& doc, BlobEnd& out) {
  json::Fields f(doc);
  f.required("id", out.id).required("sha256", out.sha256);
  return f.status();
}

json::Status read_json(const json::Doc& doc, BlobAbort& out) {
  json::Fields f(doc);
  f.required("id", out.id);
  return f.status();
}

namespace {

json::Ordered record(const Blob& m) {
  json::Ordered o = {{"t", "blob"}, {"id", m.id}, {"kind", m.kind}, {"size", m.size}};
  // Presence counts, not the value: offer 0 and index 0 are still written as "offer":0,"i":0.
  if (m.offer) o["offer"] = *m.offer;
  if (m.i) o["i"] = *m.i;
  return o;
}

json::Ordered record(const BlobEnd& m) {
  return {{"t", "blob_end"}, {"id", m.id}, {"sha256", m.sha256}};
}

json::Ordered record(const BlobAbort& m) { return {{"t", "blob_abort"}, {"id", m.id}}; }

}  // namespace
}  // namespace bin_msg

std::string BinMsg::to_json() const {
  return json::dump(std::visit([](const auto& m) { return bin_msg::record(m); }, body));
}

std::expected<BinMsg, json::Error> BinMsg::deserialize(std::string_view text) {
  using core::proto::detail::read_variant;
  // Each tag must equal the one `record` writes for the same type, or a message written here would
  // not read back as itself.
  static constexpr std::array<core::proto::detail::TagReader<Body>, 3> kReaders{{
      {"blob", read_variant<Body, Blob>},
      {"blob_end", read_variant<Body, BlobEnd>},
      {"blob_abort", read_variant<Body, BlobAbort>},
  }};
  auto body = core::proto::detail::read_tagged<Body>(text, kReaders);
  if (!body) return std::unexpected(std::move(body.error()));
  return BinMsg{std::move(*body)};
}

}  // namespace vxr::core::clipxfer
