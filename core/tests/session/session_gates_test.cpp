/*
 * Runs a table of viewer messages through gate() and compares its verdict: Accept, Drop, Notice or
 * Refuse. Each row pairs the JSON text of a message with an optional permission set, and the loop
 * at the end parses the text and asks the gate. Rows come in groups, from a viewer not yet
 * authorised to one lacking a single right.
 */
#include "session/gates.h"

#include "perms.h"

#include <gtest/gtest.h>

namespace vxr::core::session {
namespace {

using proto::Perm;
using proto::ViewerMsg;

// A text that does not parse fails the test with the text shown, but the run goes on: the default
// message stands in, so the empty optional is never dereferenced.
ViewerMsg msg(const char* text) {
  auto m = ViewerMsg::parse(text);
  EXPECT_TRUE(m) << text;
  return m.value_or(ViewerMsg{});
}

TEST(Gate, PerMessageAndPermission) {
  const Perm all = vxr::test::kAll;
  const Perm none{};
  Perm no_input = all;
  no_input.input = false;
  Perm no_files = all;
  no_files.files = false;
  // Both flags are off in one set, which serves the clipboard and the diagnostics rows alike.
  Perm no_clip_diag = all;
  no_clip_diag.clipboard = false;
  no_clip_diag.diag = false;

  struct Case {
    const char* text;
    // No value differs from a set granting nothing: chat is dropped with std::nullopt but accepted
    // with `none`.
    std::optional<Perm> perm;
    Gate expected;
  };
  // With input withheld, moves and key releases are dropped, while a key press, a button press and
  // the wheel give Notice. An offer of files gives Refuse only once authorised; before that it is
  // dropped like chat.
  const Case cases[] = {
      // Before authorisation: only the hello and the password exchange.
      {R"({"t":"hello","pake":false,"name":"v"})", std::nullopt, Gate::Accept},
      {R"({"t":"pake","msg":"m","confirm":"c"})", std::nullopt, Gate::Accept},
      {R"({"t":"mm","x":0.5,"y":0.5})", std::nullopt, Gate::Drop},
      {R"({"t":"ku","code":"KeyA","mods":[]})", std::nullopt, Gate::Drop},
      {R"({"t":"kd","code":"KeyA","mods":[]})", std::nullopt, Gate::Notice},
      {R"({"t":"mb","b":0,"d":true})", std::nullopt, Gate::Notice},
      {R"({"t":"wh","dx":0,"dy":1})", std::nullopt, Gate::Notice},
      {R"({"t":"chat","text":"x"})", std::nullopt, Gate::Drop},
      {R"({"t":"clip","text":"x"})", std::nullopt, Gate::Drop},
      {R"({"t":"files_offer","id":7,"files":[]})", std::nullopt, Gate::Drop},
      // Authorised: hello and pake are over.
      {R"({"t":"hello","pake":false,"name":"v"})", all, Gate::Drop},
      {R"({"t":"pake","msg":"m","confirm":"c"})", all, Gate::Drop},
      {R"({"t":"mm","x":0.5,"y":0.5})", all, Gate::Accept},
      // Without input.
      {R"({"t":"mm","x":0.5,"y":0.5})", no_input, Gate::Drop},
      {R"({"t":"ku","code":"KeyA","mods":[]})", no_input, Gate::Drop},
      {R"({"t":"cad"})", no_input, Gate::Drop},
      {R"({"t":"resize_request","w":800,"h":600,"restore":false})", no_input, Gate::Drop},
      {R"({"t":"wallpaper"})", no_input, Gate::Drop},
      {R"({"t":"mb","b":0,"d":true})", no_input, Gate::Notice},
      {R"({"t":"wh","dx":0,"dy":1})", no_input, Gate::Notice},
      {R"({"t":"kd","code":"KeyA","mods":[]})", no_input, Gate::Notice},
      {R"({"t":"screen","id":1})", none, Gate::Accept},
      {R"({"t":"select_display","all":true})", none, Gate::Accept},
      {R"({"t":"displays"})", none, Gate::Accept},
      {R"({"t":"quality"})", none, Gate::Accept},
      {R"({"t":"recording","on":true})", none, Gate::Accept},
      {R"({"t":"chat","text":"x"})", none, Gate::Accept},
      // Files.
      {R"({"t":"files_offer","id":7,"files":[]})", no_files, Gate::Refuse},
      {R"({"t":"files_offer","id":7,"files":[]})", all, Gate::Accept},
      {R"({"t":"files_get","id":7})", no_files, Gate::Accept},
      {R"({"t":"files_cancel","id":7})", no_files, Gate::Accept},
      // Clipboard and diagnostics.
      {R"({"t":"clip","text":"x"})", no_clip_diag, Gate::Drop},
      {R"({"t":"diag"})", no_clip_diag, Gate::Drop},
      {R"({"t":"clip","text":"x"})", all, Gate::Accept},
      {R"({"t":"diag"})", all, Gate::Accept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The same text appears under several permission sets, so a failure needs both traces to point
    // at its row.
    SCOPED_TRACE(proto::to_text(c.perm));
    EXPECT_EQ(gate(c.perm, msg(c.text)), c.expected);
  }
}

}  // namespace
}  // namespace vxr::core::session
