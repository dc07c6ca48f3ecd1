/*
 * Pins the exact JSON text that each listed host message writes. The table pairs a message value
 * with its full expected output, so a changed member name, order or default shows up as a text
 * difference. Fragments that several rows need, such as the permission object and the screen list,
 * are built once and joined into the expected strings. Only writing is tested here; a last test
 * feeds in broken UTF-8.
 */
#include "proto/host_msg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vxr::core::proto {
namespace {

using H = HostMsg;
using clipxfer::FileEntry;

// All eight flags are written even when false, so a receiver sees the complete set each time.
constexpr const char* kPermAllFalse =
    R"({"input":false,"clipboard":false,"files":false,"files_from_host":false,"audio":false,)"
    R"("restart":false,"diag":false,"recording":false})";
// Left without its closing bracket on purpose: the rows append either "]}" or `,"resize"]}`, since
// for_host(true) adds that one feature at the end.
constexpr const char* kFeatures =
    R"(["quality","stats","displays","diag","error","clip","chat","recording","perm",)"
    R"("clip_image","files","wallpaper","clip_text")";

TEST(HostMsg, Writing) {
  struct Case {
    H msg;
    std::string want;
  };
  // Sets two flags that are not neighbours, so a flag written under the wrong name would change
  // the text.
  const Perm granted{.input = true, .files_from_host = true};
  const std::vector<proto::Screen> two{{0, 2560, 1440, "Built-in Display"}, {1, 1920, 1080, "Display 2"}};
  // The JSON form of `two`, used by both the auth_ok and the displays rows; the two have to change
  // together.
  const std::string two_json =
      R"([{"id":0,"w":2560,"h":1440,"name":"Built-in Display"},{"id":1,"w":1920,"h":1080,"name":"Display 2"}])";
  // Absent values are not handled alike. `reason`, `pake_confirm` and a false `needs_approval` are
  // left out, but `active` in displays is written as null. File lists differ too: files_offer
  // writes objects, xfer writes [path, size] pairs. Typed messages keep a fixed member order,
  // while Stats and Raw write their value as it is, with its own `t` and the names sorted;
  // DiagReport nests its value under `data`.
  const Case cases[] = {
      {{H::Waiting{}}, R"({"t":"waiting"})"},
      {{H::Waiting{"ask"}}, R"({"t":"waiting","reason":"ask"})"},
      {{H::AuthOk{Perm{}, two, 1, std::nullopt}},
       std::string(R"({"t":"auth_ok","perm":)") + kPermAllFalse + R"(,"screens":)" + two_json +
           R"(,"active":1})"},
      {{H::AuthOk{granted, {}, 0, "tag"}},
       R"({"t":"auth_ok","perm":{"input":true,"clipboard":false,"files":false,"files_from_host":true,)"
       R"("audio":false,"restart":false,"diag":false,"recording":false},"screens":[],"active":0,)"
       R"("pake_confirm":"tag"})"},
      {{H::AuthDenied{"rejected"}}, R"({"t":"auth_denied","reason":"rejected"})"},
      {{H::Perm{Perm{}}}, std::string(R"({"t":"perm","perm":)") + kPermAllFalse + "}"},
      {{H::Clip{"x"}}, R"({"t":"clip","text":"x"})"},
      {{H::Chat{"say \"hi\"\nnow\x01/\xC3\xA9"}},
       R"({"t":"chat","text":"say \"hi\"\nnow\u0001/)" "\xC3\xA9" R"("})"},
      {{H::DiagReport{json::Value{{"z", 1.0}, {"a", {{"t", "x"}, {"b", nullptr}}}}}},
       R"({"t":"diag_report","data":{"a":{"b":null,"t":"x"},"z":1.0}})"},
      {{H::Caps::for_host(false)}, std::string(R"({"t":"caps","v":1,"features":)") + kFeatures + "]}"},
      {{H::Caps::for_host(true)},
       std::string(R"({"t":"caps","v":1,"features":)") + kFeatures + R"(,"resize"]})"},
      {{H::Resize{1920, 1080, 2560, 1440, true}},
       R"({"t":"resize","w":1920,"h":1080,"original_w":2560,"original_h":1440,"changed":true})"},
      {{H::Displays{two, std::nullopt, true, false}},
       R"({"t":"displays","screens":)" + two_json + R"(,"active":null,"all":true,"all_supported":false})"},
      {{H::Displays{{}, 0, false, false}},
       R"({"t":"displays","screens":[],"active":0,"all":false,"all_supported":false})"},
      {{H::FilesOffer{4, {FileEntry{0, "dir", 0, true}, FileEntry{1, "dir/a.txt", 18446744073709551615u, false}},
                      18446744073709551615u, false}},
       R"({"t":"files_offer","id":4,"files":[{"i":0,"path":"dir","size":0,"dir":true},)"
       R"({"i":1,"path":"dir/a.txt","size":18446744073709551615,"dir":false}],)"
       R"("total":18446744073709551615})"},
      {{H::FilesOffer{5, {}, 0, true}},
       R"({"t":"files_offer","id":5,"files":[],"total":0,"needs_approval":true})"},
      {{H::FilesGet{2}}, R"({"t":"files_get","id":2})"},
      {{H::FilesCancel{2, "too_large"}}, R"({"t":"files_cancel","id":2,"reason":"too_large"})"},
      {{H::FilesDone{2}}, R"({"t":"files_done","id":2})"},
      {{H::Recording{true, true, std::nullopt}}, R"({"t":"recording","on":true,"accepted":true})"},
      {{H::Recording{false, false, "denied"}},
       R"({"t":"recording","on":false,"accepted":false,"reason":"denied"})"},
      {{H::Updating{}}, R"({"t":"updating"})"},
      {{H::Error{"encode_failed", "no encoder"}},
       R"({"t":"error","code":"encode_failed","msg":"no encoder"})"},
      {{H::Wallpaper{true, false}}, R"({"t":"wallpaper","hidden":true,"auto":false})"},
      {{H::Xfer{3, "to_host", {}, 10, 0, "start"}},
       R"({"t":"xfer","id":3,"dir":"to_host","files":[],"total":10,"done":0,"state":"start"})"},
      {{H::Xfer{3, "from_host", {{"a/b", 5}, {"c", 0}}, 5, 5, "done"}},
       R"({"t":"xfer","id":3,"dir":"from_host","files":[["a/b",5],["c",0]],"total":5,"done":5,)"
       R"("state":"done"})"},
      {{H::HostState{"display_off", false}}, R"({"t":"host_state","state":"display_off","cad":false})"},
      {{H::InputBlocked{"own_window"}}, R"({"t":"input_blocked","reason":"own_window"})"},
      {{H::SessionLimit{90}}, R"({"t":"session_limit","left_secs":90})"},
      {{H::Stats{json::Value{{"t", "stats"}, {"fps", 30}}}}, R"({"fps":30,"t":"stats"})"},
      {{H::Stats{json::Value{{"t", "stats"}, {"kbps", 1.5}, {"x", 2.0},
                             {"n", std::numeric_limits<double>::quiet_NaN()}}}},
       R"({"kbps":1.5,"n":null,"t":"stats","x":2.0})"},
      {{H::Raw{json::Value{{"t", "session_summary"}, {"events", json::Value::array()}}}},
       R"({"events":[],"t":"session_summary"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Compares text, not parsed trees, because member order and number forms such as 1.0 would be
    // lost in a parse.
    EXPECT_EQ(c.msg.to_json(), c.want);
  }
}

TEST(HostMsg, InvalidUtf8IsReplacedNotFatal) {
  // The byte FF cannot occur in UTF-8. It is written as U+FFFD (EF BF BD), and the `a` before it
  // and the rest of the message survive.
  EXPECT_EQ(H{H::Clip{"a\xFF"}}.to_json(), "{\"t\":\"clip\",\"text\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace vxr::core::proto
