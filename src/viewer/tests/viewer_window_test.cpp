/*
 * Checks the functions behind opening a viewer window: turning typed text into a target, building
 * labels, page addresses and titles, finding an open window of the same machine, and planning the
 * open. Several tests walk a table of inputs and wanted results, with a trace that names the
 * failing row. Open labels, aliases and the random number are passed in as plain arguments, so
 * results are repeatable, no window is created and the tests share no state.
 */
#include "viewer/viewer_window.h"

#include <gtest/gtest.h>

namespace vxr::app::viewer {
namespace {

// The first rows shrink to nine digits once blanks and dashes are dropped, so they pass as device
// IDs. "12345678a" has a letter and falls through to the alias rules, and "123456789@qv" keeps its
// suffix and stays an alias. The rows of 25 and 26 characters sit on either side of the longest
// name, and "ab" is just below the shortest.
TEST(ViewerWindow, TargetNormalisation) {
  struct Case {
    std::string typed;
    std::string want;  // empty: err.id_format
  } cases[] = {
      {" 123 456-789 ", "123456789"},
      {"123-456-789", "123456789"},
      {"\xC2\xA0" "123\xE2\x80\x83" "456789\t", "123456789"},  // non-ASCII white space
      {"Office@QV", "office@qv"},
      {"office", "office@qv"},
      {"  office@qv ", "office@qv"},
      {"12345678a", "12345678a@qv"},
      {"123456789@qv", "123456789@qv"},
      {"a.b_c-d", "a.b_c-d@qv"},
      {std::string(25, 'x'), std::string(25, 'x') + "@qv"},
      {"12345", ""},
      {"123 456 78", ""},
      {"1234567890", ""},
      {"", ""},
      {"   ", ""},
      {"ab", ""},
      {"ab@qv", ""},
      {std::string(26, 'x'), ""},
      {".office", ""},
      {"_office", ""},
      {"-office", ""},
      {"off ice", ""},
      {"office@qv@qv", ""},
      {"biuro\xC5\x82", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto got = normalize_target(c.typed);
    if (c.want.empty()) {
      // The fatal form is needed in both branches: error() may be read only when no value is held,
      // and *got only when one is.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "err.id_format");
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ViewerWindow, LabelAddressAndTitle) {
  EXPECT_EQ(window_label("123456789", 4711), "viewer-123456789-4711");
  EXPECT_EQ(window_label("office@qv", 815), "viewer-office_40qv-815");
  EXPECT_EQ(window_label("office@qv", 0), "viewer-office_40qv-0");
  // The bytes of ".", "_", "-" and "@" are 0x2e, 0x5f, 0x2d and 0x40. Escaping "_" itself keeps an
  // escape apart from the same text typed in a name.
  EXPECT_EQ(viewer_label_prefix("a.b_c-d@qv"), "viewer-a_2eb_5fc_2dd_40qv-");

  // Quality counts only in its exact spelling, so "Best" and "fast" drop the q parameter without
  // an error, while fit=0 is added whatever became of the quality.
  struct Case {
    std::string target;
    std::optional<std::string> quality;
    bool no_fit;
    std::string page;
  } cases[] = {
      {"123456789", std::nullopt, false, "/viewer.html?target=123456789"},
      {"office@qv", "best", false, "/viewer.html?target=office%40qv&q=best"},
      {"office@qv", "speed", true, "/viewer.html?target=office%40qv&q=speed&fit=0"},
      {"123456789", "Best", false, "/viewer.html?target=123456789"},
      {"123456789", "fast", true, "/viewer.html?target=123456789&fit=0"},
      {"123456789", "auto", false, "/viewer.html?target=123456789&q=auto"},
      {"123456789", "balanced", false, "/viewer.html?target=123456789&q=balanced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(page_address(c.target, c.quality, c.no_fit), c.page);
  }
  EXPECT_EQ(window_title("123456789"), "123 456 789 - Orvane");
  EXPECT_EQ(window_title("office@qv"), "office@qv - Orvane");
}

// Names that differ only in the characters a label cannot hold as they are
// must still get labels of their own: a password typed for one computer is
// stored under its window's label, and a shared label hands it to the other.
TEST(ViewerWindow, DistinctNamesNeverShareALabelOrAPrefix) {
  // "office_2epc@qv" spells out the escaped form of "office.pc@qv"; its own underscore becomes
  // "_5f", so the prefixes still differ. The digit names cover one ID being the beginning of
  // another.
  const std::vector<std::string> names = {
      "office.pc@qv", "officepc@qv", "office_pc@qv", "office-pc@qv", "office_2epc@qv",
      "office_2e.pc@qv", "abc@qv", "a.bc@qv", "ab.c@qv", "ab-c@qv", "ab_c@qv",
      "123456789", "123.456789@qv", "123456789@qv", "1234567891", "12345678"};
  // Each pair is tried in both orders because starts_with is not symmetric: a short name's prefix
  // could match a longer name's label but not the reverse.
  for (const auto& a : names) {
    for (const auto& b : names) {
      if (a == b) continue;
      SCOPED_TRACE(a + " / " + b);
      EXPECT_NE(viewer_label_prefix(a), viewer_label_prefix(b));
      // No window of one name is taken for the other's.
      EXPECT_FALSE(window_label(b, 4711).starts_with(viewer_label_prefix(a)));
      EXPECT_FALSE(window_label(b, 0).starts_with(viewer_label_prefix(a)));
    }
  }
  // The opener keeps them apart too: office.pc@qv's open window is not
  // officepc@qv's, so a password typed for officepc@qv goes to a new window.
  const std::map<std::string, std::string> none;
  // Both plans get the same number, 7, so only the name part can make the two labels differ.
  auto first = plan_open({"office.pc@qv", "pw-1", std::nullopt, std::nullopt}, {"main"}, none, 7, false);
  ASSERT_TRUE(first);
  auto second = plan_open({"officepc@qv", "pw-2", std::nullopt, std::nullopt}, {"main", first->label}, none, 7, false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->reuse);
  EXPECT_NE(second->label, first->label);
}

TEST(ViewerWindow, SameMachineSearchBothWays) {
  const std::map<std::string, std::string> aliases{{"office@qv", "123456789"},
                                                   {"desk@qv", "123456789"},
                                                   {"home@qv", "555555555"}};
  // An alias leads to its device ID only, not to "desk@qv", which is pinned to the same device.
  // From the ID both aliases come back, sorted because the map is walked in key order.
  EXPECT_EQ(related_names(aliases, "office@qv"), std::vector<std::string>{"123456789"});
  EXPECT_EQ(related_names(aliases, "123456789"),
            (std::vector<std::string>{"desk@qv", "office@qv"}));
  EXPECT_TRUE(related_names(aliases, "987654321").empty());

  // "viewer-1234567891-2" is no match for 123456789: the prefix "viewer-123456789-" needs a dash
  // where the label has a "1". The "accept-" label holds the right ID but lacks the "viewer-"
  // start.
  struct Case {
    std::vector<std::string> labels;
    std::string target;
    std::optional<std::string> want;
  } cases[] = {
      {{"main", "viewer-123456789-4711"}, "123456789", "viewer-123456789-4711"},
      {{"viewer-123456789-4711"}, "office@qv", "viewer-123456789-4711"},
      {{"viewer-office_40qv-815"}, "123456789", "viewer-office_40qv-815"},
      {{"viewer-desk_40qv-1"}, "office@qv", std::nullopt},  // only the alias's own device
      {{"viewer-1234567891-2"}, "123456789", std::nullopt},
      {{"viewer-home_40qv-3", "accept-123456789"}, "123456789", std::nullopt},
      {{}, "123456789", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(find_window(c.labels, aliases, c.target), c.want);
  }
}

TEST(ViewerWindow, PlanReusesOrOpens) {
  const std::map<std::string, std::string> none;
  auto plan = plan_open({" 123 456-789 ", "pw ", "best", "  hello  "}, {"main"}, none, 4711, false);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->reuse);
  EXPECT_EQ(plan->label, "viewer-123456789-4711");
  EXPECT_EQ(plan->password, "pw ");  // unchanged, not trimmed
  EXPECT_EQ(plan->message, "hello");
  ASSERT_TRUE(plan->window);
  EXPECT_EQ(plan->window->page, "/viewer.html?target=123456789&q=best");
  EXPECT_EQ(plan->window->title, "123 456 789 - Orvane");
  EXPECT_EQ(plan->window->width, 1280);
  EXPECT_EQ(plan->window->height, 800);
  EXPECT_EQ(plan->window->min_width, 480);
  EXPECT_EQ(plan->window->min_height, 320);

  // With a window already open, the plan carries its label and the new password only. The message,
  // the quality and the number 1 leave no trace in it.
  auto again = plan_open({"123456789", "new", "speed", "msg"}, {"main", "viewer-123456789-4711"},
                         none, 1, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reuse);
  EXPECT_EQ(again->label, "viewer-123456789-4711");
  EXPECT_EQ(again->password, "new");
  EXPECT_FALSE(again->message);
  EXPECT_FALSE(again->window);

  // An empty password counts as none given, so the plan holds no value that would replace a stored
  // one.
  auto empty_pw = plan_open({"123456789", "", std::nullopt, std::nullopt},
                            {"viewer-123456789-4711"}, none, 1, false);
  ASSERT_TRUE(empty_pw);
  EXPECT_FALSE(empty_pw->password);

  auto bad = plan_open({"12345", "pw", std::nullopt, "m"}, {}, none, 1, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "err.id_format");
}

TEST(ViewerWindow, MessageHandOver) {
  std::string long_msg;
  // The input is 800 bytes long, so a limit counted in bytes would give 300 here instead of 600.
  for (int k = 0; k < 400; ++k) long_msg += "\xC5\xBC";  // 400 two-byte characters
  auto cut = hand_over_message(long_msg);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 600u);  // 300 characters
  EXPECT_FALSE(hand_over_message(" \t\n "));
  EXPECT_FALSE(hand_over_message(std::nullopt));
  EXPECT_EQ(hand_over_message(" a b "), "a b");
}

}  // namespace
}  // namespace vxr::app::viewer
