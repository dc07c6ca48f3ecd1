/*
 * Calls the gate's functions directly with literal labels; they need no fixture, because each
 * result follows from the arguments and the catalogue. For command_refusal an empty optional means
 * allowed, so EXPECT_FALSE marks the permitted cases.
 */
#include "bridge/gate.h"

#include <gtest/gtest.h>

namespace vxr::app {
namespace {

TEST(CommandGate, CommandByWindowKind) {
  // Besides pairs of command and window kind, the rows try labels that only look right: "viewer"
  // without its dash, "Main" with a capital, and an empty one. prepare_update is refused for the
  // main, viewer and session windows alike.
  struct Case {
    std::string command, label;
    bool allowed;
  } cases[] = {
      {"get_status", "main", true},         {"open_viewer", "main", true},
      {"get_config", "main", true},         {"clip_write", "main", true},
      {"prepare_update", "main", false},    {"get_session", "main", false},
      {"sign_offer", "main", false},        {"active_sessions", "main", false},
      {"notify_sessions", "main", false},   {"sign_offer", "viewer-123", true},
      {"clipx_recv_chunk", "viewer-1", true}, {"secret_get", "viewer-1", true},
      {"update_check_now", "viewer-1", true}, {"open_viewer", "viewer-1", false},
      {"get_config", "viewer-1", false},    {"accept", "viewer-1", false},
      {"get_config", "accept-s1", true},    {"debug_log", "accept-s1", true},
      {"secret_get", "accept-s1", false},   {"get_status", "accept-s1", false},
      {"debug_log", "viewer", false},       {"get_status", "settings", false},
      {"get_status", "Main", false},        {"debug_log", "", false},
      {"prepare_update", "viewer-1", false}, {"prepare_update", "accept-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " in " + c.label);
    // No session is passed, so the rights of the catalogue row alone decide, even for accept
    // labels.
    auto refusal = command_refusal(c.command, c.label, std::nullopt);
    EXPECT_EQ(!refusal.has_value(), c.allowed);
    if (refusal) EXPECT_EQ(*refusal, "command " + c.command + " not allowed in window " + c.label);
  }
}

TEST(CommandGate, SessionWindowActsOnlyOnItsOwnSession) {
  EXPECT_FALSE(command_refusal("accept", "accept-s1", std::string("s1")));
  EXPECT_FALSE(command_refusal("end", "accept-abc1", std::string("abc.1")));  // label is filtered
  EXPECT_TRUE(command_refusal("accept", "accept-s1", std::string("s2")));
  // The whole rest of the label is compared, so "s10" is refused although it begins with "s1".
  EXPECT_TRUE(command_refusal("get_session", "accept-s1", std::string("s10")));
  // A label that ends at the dash leaves an empty text, which does not match "x".
  EXPECT_TRUE(command_refusal("end", "accept-", std::string("x")));
}

TEST(OperationsGate, OnlyKnownKindsAndLocalPages) {
  EXPECT_TRUE(operations_allowed("main", true));
  EXPECT_TRUE(operations_allowed("viewer-", true));
  EXPECT_TRUE(operations_allowed("accept-x", true));
  EXPECT_FALSE(operations_allowed("viewer", true));
  EXPECT_FALSE(operations_allowed("settings", true));
  // The label is a good one here; the page not being local is enough to refuse.
  EXPECT_FALSE(operations_allowed("main", false));
}

TEST(EventGate, HostEventOnlyToMainAndSessionWindows) {
  EXPECT_TRUE(event_delivered("host-event", "main"));
  EXPECT_TRUE(event_delivered("host-event", "accept-1"));
  EXPECT_FALSE(event_delivered("host-event", "viewer-1"));
  EXPECT_FALSE(event_delivered("host-event", "other"));
  // Other events skip the label check, so a viewer window gets them.
  EXPECT_TRUE(event_delivered("update-status", "viewer-1"));
  EXPECT_TRUE(event_delivered("viewer-reopen", "viewer-1"));
}

}  // namespace
}  // namespace vxr::app
