#include "app/product.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vxr::app {
namespace {

// The sources of one directive of a policy text, "" when it is missing.
std::string directive(const std::string& policy, const std::string& name) {
  const std::string key = name + " ";
  for (size_t at = 0; at < policy.size();) {
    const size_t end = std::min(policy.find("; ", at), policy.size());
    const std::string part = policy.substr(at, end - at);
    if (part.starts_with(key)) return part.substr(key.size());
    at = end + 2;
  }
  return "";
}

TEST(WebsocketOrigin, OnlyTheOriginOfAWebSocketUrlAndNothingThePolicyWouldReadAsSyntax) {
  struct Case {
    std::string url;
    std::optional<std::string> origin;
  } cases[] = {
      {"wss://signal.example.org/ws", "wss://signal.example.org"},
      {"ws://127.0.0.1:9000/ws", "ws://127.0.0.1:9000"},
      {"wss://Signal.Example.ORG:8443/a/b?x=1#f", "wss://signal.example.org:8443"},
      {"WSS://host.example/ws", "wss://host.example"},
      {"wss://user:secret@host.example:444/ws", "wss://host.example:444"},
      {"ws://my-server.local", "ws://my-server.local"},
      {"ws://host.example:/ws", "ws://host.example"},
      // not a WebSocket URL
      {"https://host.example/ws", std::nullopt},
      {"host.example/ws", std::nullopt},
      {"", std::nullopt},
      {"wss:///ws", std::nullopt},
      // hosts a source cannot name, or that would become policy syntax
      {"wss://[::1]:8443/ws", std::nullopt},
      {"wss://a;script-src*/ws", std::nullopt},
      {"wss://*/ws", std::nullopt},
      {"wss://a,b/ws", std::nullopt},
      {"wss://h%41st/ws", std::nullopt},
      {"wss://host example/ws", std::nullopt},
      {"wss://host.example:0/ws", std::nullopt},
      {"wss://host.example:65536/ws", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(websocket_origin(c.url), c.origin);
  }
}

TEST(ContentSecurityPolicy, ConnectSrcAdmitsTheServerOfTheSettings) {
  const std::string builtin =
      "'self' ipc: http://ipc.localhost wss://remote.vexlin.example https://remote.vexlin.example/api/ "
      "wss://fallback.vexlin.example https://fallback.vexlin.example/remote/api/";
  struct Case {
    std::string signal_url;
    bool test_instance;
    std::string connect;
  } cases[] = {
      {"", false, builtin},
      {"wss://remote.vexlin.example/ws", false, builtin},
      {"ws://127.0.0.1:9000/ws", false, builtin + " ws://127.0.0.1:9000"},
      {"wss://mine.example.net:8443/signal", false, builtin + " wss://mine.example.net:8443"},
      {"wss://mine.example.net/ws", true, builtin + " wss://mine.example.net ws://127.0.0.1:*"},
      {"wss://x;script-src 'unsafe-inline'/ws", false, builtin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal_url);
    const auto policy = content_security_policy({"'sha256-AAAA'"}, c.test_instance, c.signal_url);
    EXPECT_EQ(directive(policy, "connect-src"), c.connect);
    EXPECT_EQ(directive(policy, "script-src"), "'self' 'sha256-AAAA'");
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  }
}

}  // namespace
}  // namespace vxr::app
