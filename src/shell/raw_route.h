// Raw bytes of a command's result served to a page as a response of the
// scheme, outside the channel: the channel carries text only, so a result of
// bytes crossed it as base64 inside two layers of JSON, which was most of a
// file read's cost on both sides. A page asks its bridge for its window's
// token ("raw.token"), then GETs vxr://localhost/raw/<token>/<command>?<args>;
// the command runs as a call of the window the token was given to, through
// the same window gate, so a window reaches only its own transfers. Only the
// commands named in raw_route.cpp are served this way; their arguments are
// unsigned integers in the query, with "n", the request's place in the
// page's order: requests run in that order, as the commands of the channel
// do (a file's digest is taken in the order of its reads), whatever order
// the engine hands them over in.
//
// Thread contract: GUI thread, all of it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

class QWebEngineUrlRequestJob;

namespace vxr::shell {

struct ShellContext;

class RawTokens {
 public:
  // The token of window `label`: the same one until `forget`. Each issue
  // starts the window's order afresh (a page loaded again counts from 0);
  // requests still waiting for their turn are dropped.
  std::string issue(const std::string& label);
  std::optional<std::string> label_of(std::string_view token) const;
  // Runs `run` when request `n` of window `label` has its turn: at once for
  // the next one, after those before it otherwise. False when `n` cannot
  // come (already past, or too far ahead).
  bool admit(const std::string& label, uint64_t n, std::function<void()> run);
  // A closed window's token no longer admits anything.
  void forget(const std::string& label);

 private:
  struct Order {
    uint64_t next = 0;
    std::map<uint64_t, std::function<void()>> waiting;
  };
  std::map<std::string, std::string, std::less<>> labels_;  // token -> label
  std::map<std::string, Order> orders_;                     // label -> its order
};

// True when the job's path is a raw route ("/raw/..."); the job is then
// answered, now or when the command has run: the bytes as
// application/octet-stream, a failure as its text in text/plain, an unknown
// token or command refused.
bool serve_raw(ShellContext& ctx, QWebEngineUrlRequestJob* job);

}  // namespace vxr::shell
