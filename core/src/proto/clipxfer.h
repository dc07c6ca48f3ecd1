// Records of clipboard and file transfer: one entry of a file offer
// (`FileEntry`, carried inside "control" messages) and the text messages of
// the "clip-bin" channel (`BinMsg`) that announce, end or abort one blob.
// Plain values; reading and writing are pure and safe from any thread.
#pragma once

#include "proto/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vxr::core::clipxfer {

// One entry of a file offer. Written with all four keys in this order.
struct FileEntry {
  std::uint32_t i = 0;  // index in the offer
  std::string path{};   // relative to the offer's root, "/"-separated
  std::uint64_t size = 0;  // bytes; 0 for a folder
  bool dir = false;
  bool operator==(const FileEntry&) const = default;

  // i and path required, size and dir defaulting to 0 and false; unknown
  // keys ignored, a key given twice an error naming it.
  static std::expected<FileEntry, json::Error> deserialize(const json::Doc& doc);
};

json::Status read_json(const json::Doc& doc, FileEntry& out);
void to_json(json::Ordered& doc, const FileEntry& entry);

// The variants of BinMsg.
namespace bin_msg {

// Announces a blob: what it is ("image" or "file"; any string is read), its
// exact length, and for a file the offer id and the file's index in it.
struct Blob {
  std::uint32_t id = 0;
  std::string kind{};
  std::uint64_t size = 0;
  std::optional<std::uint32_t> offer{};  // absent or null: none; written only when present
  std::optional<std::uint32_t> i{};
  bool operator==(const Blob&) const = default;
};
// The blob is complete; sha256 is 64 lower-case hex digits (not checked here).
struct BlobEnd {
  std::uint32_t id = 0;
  std::string sha256{};
  bool operator==(const BlobEnd&) const = default;
};
// The blob is abandoned; its bytes so far are to be thrown away.
struct BlobAbort {
  std::uint32_t id = 0;
  bool operator==(const BlobAbort&) const = default;
};

}  // namespace bin_msg

struct BinMsg {
  using Blob = bin_msg::Blob;
  using BlobEnd = bin_msg::BlobEnd;
  using BlobAbort = bin_msg::BlobAbort;

  using Body = std::variant<Blob, BlobEnd, BlobAbort>;
  Body body;
  bool operator==(const BinMsg&) const = default;

  // Compact JSON, "t" first; empty only if the writer itself failed.
  std::string to_json() const;
  // One text message of the channel. Fails on anything but one object with a
  // "t" of "blob", "blob_end" or "blob_abort" and valid members; the error
  // names the offending key where there is one.
  static std::expected<BinMsg, json::Error> deserialize(std::string_view text);
};

}  // namespace vxr::core::clipxfer
