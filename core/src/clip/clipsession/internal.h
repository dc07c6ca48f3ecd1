// Pieces shared by the files of ClipState; not part of its interface.
#pragma once

#include "clip/clipsession/clipsession.h"

#include <string_view>

namespace vxr::core::clipsession {

// Holds the send permit of "clip-bin"; gives it back when destroyed.
class ClipState::PermitGuard {
 public:
  explicit PermitGuard(Permit* permit) : permit_(permit) {}
  PermitGuard(PermitGuard&& o) noexcept : permit_(std::exchange(o.permit_, nullptr)) {}
  PermitGuard& operator=(PermitGuard&&) = delete;
  ~PermitGuard() {
    if (permit_) permit_->try_send(boost::system::error_code{});
  }

 private:
  Permit* permit_;
};

// Every request waiting on one offer shares the one pending answer, so a
// second files_get for an offer under consideration does not void the first.
struct ClipState::Approval {
  std::map<uint64_t, runtime::Sender<bool>> waiters;
  uint64_t next_token = 0;
};

// What one files_get works from: a copy of the offer taken at its start.
struct ClipState::Request {
  std::vector<clipxfer::FileEntry> entries;
  std::vector<std::optional<clipxfer::Source>> sources;
  std::shared_ptr<runtime::StopCell> cancel_flag;
  bool withheld = false;
  uint64_t total = 0;
};

// Message builders. g++ 12 destroys a braced temporary or a lambda written
// inside a co_await expression twice, so coroutines here build every message
// and pool job outside of co_await, through these functions or named locals.
inline proto::HostMsg files_cancel(uint32_t id, std::string reason) {
  return proto::HostMsg{proto::HostMsg::FilesCancel{id, std::move(reason)}};
}
inline proto::HostMsg files_get(uint32_t id) {
  return proto::HostMsg{proto::HostMsg::FilesGet{id}};
}
inline proto::HostMsg files_done(uint32_t id) {
  return proto::HostMsg{proto::HostMsg::FilesDone{id}};
}
inline std::string blob_header(uint32_t blob, std::string kind, uint64_t size,
                               std::optional<uint32_t> offer, std::optional<uint32_t> i) {
  return clipxfer::BinMsg{clipxfer::BinMsg::Blob{blob, std::move(kind), size, offer, i}}.to_json();
}
inline std::string blob_end(uint32_t blob, std::string sha256) {
  return clipxfer::BinMsg{clipxfer::BinMsg::BlobEnd{blob, std::move(sha256)}}.to_json();
}
inline std::expected<void, std::string> sent_ok() { return {}; }

// The tail of every outgoing blob, after its pieces: without a `failure`,
// blob_end with the digest of what was sent; with one, or when blob_end
// cannot be sent, blob_abort (its outcome does not matter), so the viewer
// drops what it has instead of keeping an incomplete blob as its current
// one. The result is the first failure.
runtime::Task<std::expected<void, std::string>> finish_blob(clip::DataChannelPtr channel,
                                                            uint32_t blob, clipxfer::Sha256 sha,
                                                            std::optional<std::string> failure);

// The "t" of a compact host message, for log lines.
inline std::string_view message_tag(std::string_view json) {
  constexpr std::string_view kHead = "{\"t\":\"";
  if (!json.starts_with(kHead)) return "?";
  auto rest = json.substr(kHead.size());
  return rest.substr(0, rest.find('"'));
}

// [path, size] of every entry that is not a folder, in entry order.
inline std::vector<FilePair> file_pairs(const std::vector<clipxfer::FileEntry>& entries) {
  std::vector<FilePair> out;
  for (const auto& e : entries) {
    if (!e.dir) out.emplace_back(e.path, e.size);
  }
  return out;
}

inline nlohmann::json pairs_json(const std::vector<FilePair>& files) {
  auto out = nlohmann::json::array();
  for (const auto& [path, size] : files) out.push_back(nlohmann::json::array({path, size}));
  return out;
}

}  // namespace vxr::core::clipsession
