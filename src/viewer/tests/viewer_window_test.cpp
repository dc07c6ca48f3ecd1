#include "viewer/viewer_window.h"

#include <gtest/gtest.h>

namespace vxr::app::viewer {
namespace {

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
  EXPECT_EQ(window_label("office@qv", 815), "viewer-officeqv-815");
  EXPECT_EQ(window_label("office@qv", 0), "viewer-officeqv-0");
  EXPECT_EQ(viewer_label_prefix("a.b_c-d@qv"), "viewer-ab_c-dqv-");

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

TEST(ViewerWindow, SameMachineSearchBothWays) {
  const std::map<std::string, std::string> aliases{{"office@qv", "123456789"},
                                                   {"desk@qv", "123456789"},
                                                   {"home@qv", "555555555"}};
  EXPECT_EQ(related_names(aliases, "office@qv"), std::vector<std::string>{"123456789"});
  EXPECT_EQ(related_names(aliases, "123456789"),
            (std::vector<std::string>{"desk@qv", "office@qv"}));
  EXPECT_TRUE(related_names(aliases, "987654321").empty());

  struct Case {
    std::vector<std::string> labels;
    std::string target;
    std::optional<std::string> want;
  } cases[] = {
      {{"main", "viewer-123456789-4711"}, "123456789", "viewer-123456789-4711"},
      {{"viewer-123456789-4711"}, "office@qv", "viewer-123456789-4711"},
      {{"viewer-officeqv-815"}, "123456789", "viewer-officeqv-815"},
      {{"viewer-deskqv-1"}, "office@qv", std::nullopt},  // only the alias's own device
      {{"viewer-1234567891-2"}, "123456789", std::nullopt},
      {{"viewer-homeqv-3", "accept-123456789"}, "123456789", std::nullopt},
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

  auto again = plan_open({"123456789", "new", "speed", "msg"}, {"main", "viewer-123456789-4711"},
                         none, 1, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reuse);
  EXPECT_EQ(again->label, "viewer-123456789-4711");
  EXPECT_EQ(again->password, "new");
  EXPECT_FALSE(again->message);
  EXPECT_FALSE(again->window);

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
