// The native side of the page module's cross-implementation tests: reads one
// JSON request per line on stdin and answers one JSON line on stdout.
//   {"op":"identity"}                                   → {"public_key"}
//   {"op":"sign","session","role","sdp"}                → the attestation
//   {"op":"verify","key","session","role","attestation","sdp"} → {"key"} | {"error"}
//   {"op":"hash","password"}                            → {"stored"}
//   {"op":"host_start","stored","session","viewer_list","host_list"} → {"offer"} | {"offer":null}
//   {"op":"host_finish","session","msg","confirm"}      → {"confirm": text | null}
#include "crypto.h"
#include "identity.h"
#include "pake.h"

#include <iostream>
#include <map>

using nlohmann::json;
namespace id = vxr::crypto::identity;
namespace pake = vxr::crypto::pake;

// Answers requests in order until stdin ends. A line that isn't JSON, lacks a field or has one of
// the wrong type throws, and the catch turns that into a bad_request answer, so the loop goes on
// with the next line.
int main() {
  if (!vxr::crypto::init()) return 1;
  // Made once per process, so the key given by "identity" is the one that checks later "sign"
  // answers.
  const auto identity = id::HostIdentity::generate();
  // Host states between host_start and host_finish, keyed by session.
  std::map<std::string, pake::HostPake> pending;
  std::string line;
  while (std::getline(std::cin, line)) {
    json out;
    try {
      const json req = json::parse(line);
      const std::string op = req.at("op");
      if (op == "identity") {
        out = {{"public_key", identity.public_key_text()}};
      } else if (op == "sign") {
        out = identity.sign_sdp(req.at("session").get<std::string>(), req.at("role").get<std::string>(),
                                req.at("sdp").get<std::string>());
      } else if (op == "verify") {
        const auto r = id::verify_sdp(req.at("key").get<std::string>(), std::nullopt,
                                      req.at("session").get<std::string>(),
                                      req.at("role").get<std::string>(), &req.at("attestation"),
                                      req.at("sdp").get<std::string>());
        out = r ? json{{"key", *r}} : json{{"error", id::to_string(r.error())}};
      } else if (op == "hash") {
        // A failed hash is answered with an empty "stored", not with an error.
        out = {{"stored", pake::hash_password(req.at("password").get<std::string>()).value_or("")}};
      } else if (op == "host_start") {
        const std::string session = req.at("session");
        auto started = pake::HostPake::start(req.at("stored").get<std::string>(), session,
                                             req.at("viewer_list").get<std::string>(),
                                             req.at("host_list").get<std::string>());
        // Set to null first, so stored text that gives no offer still gets a well-formed answer.
        out = {{"offer", nullptr}};
        if (started) {
          out["offer"] = started->second;
          // A second start for the same session replaces the earlier state, so a reply to the
          // older offer then meets the newer state.
          pending.insert_or_assign(session, std::move(started->first));
        }
      } else if (op == "host_finish") {
        out = {{"confirm", nullptr}};
        const auto it = pending.find(req.at("session").get<std::string>());
        if (it != pending.end()) {
          // The state leaves the map before finish runs, so a session gets one attempt even if the
          // reply is refused or lacks a field. A repeated or unknown session answers null, the
          // same as a refusal.
          auto state = std::move(it->second);
          pending.erase(it);
          if (auto c = pake::HostPake::finish(std::move(state), req.at("msg").get<std::string>(),
                                              req.at("confirm").get<std::string>()))
            out["confirm"] = *c;
        }
      } else {
        out = {{"bad_request", op}};
      }
    } catch (const std::exception& e) {
      out = {{"bad_request", e.what()}};
    }
    // endl flushes, which matters on a pipe: a caller waiting for this answer before its next
    // request would otherwise hang.
    std::cout << out.dump() << std::endl;
  }
}
