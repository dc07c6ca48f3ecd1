// The loopback signalling server itself: registration of both sides, the
// relay of a session, and the scripted behaviours other tests rely on.
#include "signal_server.h"

#include "ws_test_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using vxr::test::SignalServer;
using vxr::test::WsTestClient;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Waits for a message of type t and parses it. If none comes, the test is marked failed but goes
// on with a null json. Comparing a member of that null then fails in its turn, while converting
// one to a string throws and ends the test.
json recv_json(WsTestClient& c, const std::string& t) {
  auto text = c.recv_type(t);
  EXPECT_TRUE(text.has_value()) << "no " << t;
  return text ? json::parse(*text) : json();
}

// Runs each TEST_P twice, over plain ws (false) and over TLS (true). Clients are locals of the
// test body, so they are gone before the fixture's server is destroyed.
class Relay : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    server = SignalServer::start({.tls = GetParam()});
    // Stays empty for plain ws; client() hands it to connect() in both cases.
    ca = GetParam() ? server->ca().ca_pem : "";
  }
  std::unique_ptr<WsTestClient> client() { return WsTestClient::connect(server->url(), ca); }

  std::unique_ptr<SignalServer> server;
  std::string ca;
};

}  // namespace

TEST_P(Relay, ConnectsAViewerToAHostAndRelaysBothWays) {
  // Set before either side registers, because both registration replies below are expected to
  // carry the turn entry.
  server->set_turn(R"({"urls":["turn:127.0.0.1:3478"],"username":"u","credential":"c","ttl":60})");
  server->set_incoming_extra(R"({"same_account":true})");
  auto host = client();
  // A null id leaves the choice to the server, which is expected to answer with nine characters.
  host->send(R"({"t":"register","v":1,"id":null,"key":"k","name":"Desk","os":"linux","app":"1","pub":"HPUB"})");
  auto reg = recv_json(*host, "registered");
  const std::string host_id = reg["id"];
  EXPECT_EQ(host_id.size(), 9u);
  EXPECT_EQ(reg["turn"]["username"], "u");

  auto viewer = client();
  viewer->send(R"({"t":"register_viewer","v":1,"id":"222333444","key":"vk","name":"Lap","app":"1","os":"web","pub":"VPUB"})");
  EXPECT_EQ(recv_json(*viewer, "registered_viewer")["turn"]["credential"], "c");
  viewer->send(json({{"t", "connect"}, {"target", host_id}, {"message", "hi"}}).dump());

  auto connecting = recv_json(*viewer, "connecting");
  EXPECT_EQ(connecting["host_id"], host_id);
  EXPECT_EQ(connecting["host_pub"], "HPUB");
  // The viewer learns the session id here. The host must be told the same one, since each later
  // signal and bye is addressed by it alone.
  const std::string session = connecting["session"];
  auto incoming = recv_json(*host, "incoming");
  EXPECT_EQ(incoming["session"], session);
  EXPECT_EQ(incoming["from_id"], "222333444");
  EXPECT_EQ(incoming["from_name"], "Lap");
  EXPECT_EQ(incoming["from_pub"], "VPUB");
  EXPECT_EQ(incoming["message"], "hi");
  EXPECT_EQ(incoming["same_account"], true);

  // The two directions carry different payloads, and each is compared whole, so data that was
  // altered or mixed up on the way would show.
  json offer = {{"sdp", {{"type", "offer"}, {"sdp", "v=0"}}}};
  viewer->send(json({{"t", "signal"}, {"session", session}, {"data", offer}}).dump());
  EXPECT_EQ(recv_json(*host, "signal")["data"], offer);
  json cand = {{"candidate", {{"candidate", "candidate:1"}, {"sdpMLineIndex", 0}}}};
  host->send(json({{"t", "signal"}, {"session", session}, {"data", cand}}).dump());
  EXPECT_EQ(recv_json(*viewer, "signal")["data"], cand);

  viewer->send(R"({"t":"ping"})");
  EXPECT_TRUE(viewer->recv_type("pong"));
  viewer->send(json({{"t", "bye"}, {"session", session}, {"reason", "closed"}}).dump());
  auto bye = recv_json(*host, "bye");
  EXPECT_EQ(bye["session"], session);
  EXPECT_EQ(bye["reason"], "closed");
  // The session is gone: later signals are not relayed.
  viewer->send(json({{"t", "signal"}, {"session", session}, {"data", 1}}).dump());
  // Absence can only be shown by letting the wait run out, so a passing run spends the full 200ms
  // here.
  EXPECT_FALSE(host->recv_type("signal", 200ms));
}

TEST_P(Relay, AliasTargetsUnknownTargetsAndALostHost) {
  server->set_alias("555666777", "office@qv");
  auto host = client();
  // Registers without a "pub", which is why the viewer's "connecting" must lack host_pub further
  // down.
  host->send(R"({"t":"register","v":1,"id":"555666777","key":"k","name":"Desk","os":"linux","app":"1"})");
  EXPECT_EQ(recv_json(*host, "registered")["alias"], "office@qv");

  auto viewer = client();
  viewer->send(R"({"t":"register_viewer","v":1,"id":"1","key":"k","name":"v","app":"1","os":"web"})");
  recv_json(*viewer, "registered_viewer");
  // An unknown target yields an error and leaves the connection usable: the same viewer connects
  // by alias next.
  viewer->send(R"({"t":"connect","target":"987987987"})");
  EXPECT_EQ(recv_json(*viewer, "error")["code"], "not_found");

  viewer->send(R"({"t":"connect","target":"office@qv"})");
  auto connecting = recv_json(*viewer, "connecting");
  EXPECT_EQ(connecting["host_id"], "555666777");
  EXPECT_FALSE(connecting.contains("host_pub"));
  // Taken before the host is dropped, so that the session is known to have reached it.
  recv_json(*host, "incoming");

  host.reset();  // the host's connection drops
  auto bye = recv_json(*viewer, "bye");
  EXPECT_EQ(bye["session"], connecting["session"]);
  EXPECT_EQ(bye["reason"], "signal_lost");
}

// The lambda names the two runs "ws" and "wss" in place of 0 and 1.
INSTANTIATE_TEST_SUITE_P(WsAndWss, Relay, testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

// Connections are numbered from 0 in the order they are made: host 0, silent 1, dropped 2, stalled
// 3. Adding a client in between would shift the numbers used below.
TEST(SignalServer, AssignedIdsAndScriptedBehaviours) {
  auto server = SignalServer::start();
  // The scripted id wins even over the one the host asks for, 111222333.
  server->set_assigned_id("999888777");
  auto host = WsTestClient::connect(server->url());
  host->send(R"({"t":"register","v":1,"id":"111222333","key":"k","name":"n","os":"linux","app":"1"})");
  EXPECT_EQ(json::parse(*host->recv_type("registered"))["id"], "999888777");
  EXPECT_EQ(server->host_connection("999888777"), 0u);

  server->set_behaviour(SignalServer::Behaviour::Silent);
  auto silent = WsTestClient::connect(server->url());
  silent->send(R"({"t":"ping"})");
  // Shows that the ping did arrive, so the missing reply is the server's silence and not a message
  // still under way.
  EXPECT_TRUE(server->wait_text(1, "ping", 2s));
  EXPECT_FALSE(silent->recv(200ms));

  server->set_behaviour(SignalServer::Behaviour::Drop);
  auto dropped = WsTestClient::connect(server->url());
  EXPECT_TRUE(server->wait_ended(2, 2s));
  EXPECT_FALSE(dropped->recv(500ms));

  server->set_behaviour(SignalServer::Behaviour::Stall);
  EXPECT_THROW(
      {
        std::thread unblock([&] {
          // connect() blocks while the server stalls, so this second thread waits for the fourth
          // connection and drops it, index 3. That makes connect() throw.
          server->wait_connections(4, 2s);
          server->drop(3);
        });
        try {
          WsTestClient::connect(server->url());
        } catch (...) {
          // Joined on the throwing path as well: destroying a joinable std::thread would terminate
          // the program.
          unblock.join();
          throw;
        }
        unblock.join();
      },
      std::runtime_error);
}
