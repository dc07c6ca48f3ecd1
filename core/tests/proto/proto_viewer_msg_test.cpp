/*
 * Checks how ViewerMsg::parse turns one JSON text into a typed message. The member "t" selects the
 * alternative held in the body, and the remaining members fill its fields. One table covers
 * values, defaults and refusals; the other tests cover the link between tag and variant position,
 * what may follow the closing brace, and how deeply a message may nest.
 */
#include "proto/viewer_msg.h"

#include <gtest/gtest.h>

namespace vxr::core::proto {
namespace {

using V = ViewerMsg;
using clipxfer::FileEntry;

// Integer fields take integer literals within their range: button 255 passes, 256 and 1.0 do not,
// and screen ids end at 4294967295. Floating-point fields also take integers, so "x":1 reads as
// 1.0. Coordinates outside 0 to 1 pass through unchanged, which leaves any clamping to the code
// that uses them.
TEST(ViewerMsg, Reading) {
  struct Case {
    std::string text;
    std::optional<V> want;
  };
  // Null reads as absent for the optional fields password, mode, hide and the id of
  // select_display, but is refused for name, mods and all, which have plain defaults. Wallpaper
  // therefore has two outcomes to keep apart: absent or null gives no value, while false is an
  // explicit choice. In a file entry, size and dir default to 0 and false, path is required, and a
  // repeated key is refused just as at the top level.
  const Case cases[] = {
      {R"({"t":"hello"})", V{V::Hello{}}},
      {R"({"t":"hello","password":null,"pake":true})", V{V::Hello{std::nullopt, true, ""}}},
      {R"({"t":"hello","password":"pw","name":"Ann"})", V{V::Hello{"pw", false, "Ann"}}},
      {R"({"t":"hello","name":null})", std::nullopt},
      {R"({"t":"hello","features":["clip_text","x"]})", V{V::Hello{std::nullopt, false, "", {"clip_text", "x"}}}},
      {R"({"t":"hello","features":"clip_text"})", std::nullopt},
      {R"({"t":"pake","msg":"m","confirm":"c"})", V{V::Pake{"m", "c"}}},
      {R"({"t":"pake","msg":"m"})", std::nullopt},
      {R"({"t":"mm","x":0.5,"y":0.25})", V{V::Mm{0.5, 0.25}}},
      {R"({"y":0,"x":1,"t":"mm"})", V{V::Mm{1.0, 0.0}}},
      {R"({"t":"mm","x":-0.5,"y":1.5})", V{V::Mm{-0.5, 1.5}}},
      {R"({"t":"mm","x":0.5})", std::nullopt},
      {R"({"t":"Mm","x":0.5,"y":0.25})", std::nullopt},
      {R"({"t":2,"x":0.5,"y":0.25})", std::nullopt},
      {R"({"t":"mb","b":255,"d":true})", V{V::Mb{255, true}}},
      {R"({"t":"mb","b":256,"d":true})", std::nullopt},
      {R"({"t":"mb","b":1.0,"d":true})", std::nullopt},
      {R"({"t":"mb","b":0,"d":1})", std::nullopt},
      {R"({"t":"wh"})", V{V::Wh{0, 0}}},
      {R"({"t":"wh","dx":-3,"dy":120.5})", V{V::Wh{-3, 120.5}}},
      {R"({"t":"kd","code":"KeyA"})", V{V::Kd{"KeyA", {}}}},
      {R"({"t":"kd","code":"KeyA","mods":["ShiftLeft","Meta"]})",
       V{V::Kd{"KeyA", {"ShiftLeft", "Meta"}}}},
      {R"({"t":"ku","code":"Enter","mods":[]})", V{V::Ku{"Enter", {}}}},
      {R"({"t":"kd","mods":[]})", std::nullopt},
      {R"({"t":"kd","code":"KeyA","mods":null})", std::nullopt},
      {R"({"t":"clip","text":"a\nb"})", V{V::Clip{"a\nb"}}},
      {R"({"t":"clip","text":"a","text":"b"})", std::nullopt},
      {R"({"t":"chat","text":"hi"})", V{V::Chat{"hi"}}},
      {R"({"t":"screen","id":4294967295})", V{V::Screen{4294967295u}}},
      {R"({"t":"screen","id":4294967296})", std::nullopt},
      {R"({"t":"screen","id":-1})", std::nullopt},
      {R"({"t":"cad","x":1})", V{V::Cad{}}},
      {R"({"t":"diag"})", V{V::Diag{}}},
      {R"({"t":"displays","all":true})", V{V::Displays{}}},
      {R"({"t":"files_offer","id":7,"files":[]})", V{V::FilesOffer{7, {}}}},
      {R"({"t":"files_offer","id":7,"files":[{"i":0,"path":"a"},)"
       R"({"path":"a/b.txt","i":1,"size":12,"dir":false,"x":[1]},{"i":2,"path":"c","dir":true}]})",
       V{V::FilesOffer{7, {FileEntry{0, "a", 0, false}, FileEntry{1, "a/b.txt", 12, false},
                           FileEntry{2, "c", 0, true}}}}},
      {R"({"t":"files_offer","id":7,"files":[{"i":0}]})", std::nullopt},
      {R"({"t":"files_offer","id":7,"files":[{"i":0,"path":"a","i":1}]})", std::nullopt},
      {R"({"t":"files_offer","id":7})", std::nullopt},
      {R"({"t":"files_get","id":3})", V{V::FilesGet{3}}},
      {R"({"t":"files_get","id":1.5})", std::nullopt},
      {R"({"t":"files_cancel","id":3})", V{V::FilesCancel{3, std::nullopt}}},
      {R"({"t":"files_cancel","id":3,"reason":"user"})", V{V::FilesCancel{3, "user"}}},
      {R"({"t":"recording","on":true})", V{V::Recording{true}}},
      {R"({"t":"recording"})", std::nullopt},
      {R"({"t":"resize_request","restore":true})", V{V::ResizeRequest{0, 0, true}}},
      {R"({"t":"resize_request","w":1920,"h":1080})", V{V::ResizeRequest{1920, 1080, false}}},
      {R"({"t":"select_display","all":true})", V{V::SelectDisplay{std::nullopt, true}}},
      {R"({"t":"select_display","id":null})", V{V::SelectDisplay{std::nullopt, false}}},
      {R"({"t":"select_display","id":1})", V{V::SelectDisplay{1, false}}},
      {R"({"t":"select_display","all":null})", std::nullopt},
      {R"({"t":"wallpaper"})", V{V::Wallpaper{std::nullopt}}},
      {R"({"t":"wallpaper","hide":null})", V{V::Wallpaper{std::nullopt}}},
      {R"({"t":"wallpaper","hide":false})", V{V::Wallpaper{false}}},
      {R"({"t":"quality"})", V{V::Quality{}}},
      {R"({"t":"quality","mode":"speed","scale":1})",
       V{V::Quality{QualityMode::Speed, std::nullopt, std::nullopt, 1.0}}},
      {R"({"t":"quality","mode":{"best":null},"max_fps":30,"max_bitrate":8000000,"scale":0.5})",
       V{V::Quality{QualityMode::Best, 30, 8000000, 0.5}}},
      {R"({"t":"quality","mode":null})", V{V::Quality{}}},
      {R"({"t":"quality","mode":"fast"})", std::nullopt},
      {R"({"t":"quality","max_fps":"30"})", std::nullopt},
      {R"(["mm",0.5,0.25])", std::nullopt},
      {R"("cad")", std::nullopt},
      {R"({"t":"cad"}{"t":"cad"})", std::nullopt},
      {R"({"t":"mm","x":0.5,"y":)", std::nullopt},
      {R"({"x":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(V::parse(c.text), c.want);
  }
}

TEST(ViewerMsg, EveryTagReadsToItsVariant) {
  // The order is that of the alternatives in V::Body, because the loop compares the position here
  // with the variant index; "mm", for example, must give index 2. A new alternative needs its text
  // at the matching place.
  const char* minimal[] = {
      R"({"t":"hello"})",
      R"({"t":"pake","msg":"","confirm":""})",
      R"({"t":"mm","x":0,"y":0})",
      R"({"t":"mb","b":0,"d":false})",
      R"({"t":"wh"})",
      R"({"t":"kd","code":""})",
      R"({"t":"ku","code":""})",
      R"({"t":"clip","text":""})",
      R"({"t":"chat","text":""})",
      R"({"t":"screen","id":0})",
      R"({"t":"cad"})",
      R"({"t":"diag"})",
      R"({"t":"files_offer","id":0,"files":[]})",
      R"({"t":"files_get","id":0})",
      R"({"t":"files_cancel","id":0})",
      R"({"t":"recording","on":false})",
      R"({"t":"resize_request"})",
      R"({"t":"displays"})",
      R"({"t":"select_display"})",
      R"({"t":"wallpaper"})",
      R"({"t":"quality"})",
  };
  // Stops the build when an alternative is added or removed without a matching text, so the loop
  // below cannot silently skip one.
  static_assert(std::variant_size_v<V::Body> == std::size(minimal));
  for (std::size_t i = 0; i < std::size(minimal); ++i) {
    SCOPED_TRACE(minimal[i]);
    auto m = V::parse(minimal[i]);
    // Must end the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body.index(), i);
  }
}

TEST(ViewerMsg, TrailingCharacters) {
  const std::string msg = R"({"t":"mm","x":0.5,"y":0.25})";
  for (const char* tail : {"\n", " ", "\t", "\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(tail));
    EXPECT_TRUE(V::parse(msg + tail));
  }
  // Whitespace does not end the check: after a newline a stray brace or a second object is still
  // refused. A text holding several messages therefore has to be split before it reaches the
  // parser.
  for (const char* tail : {"x", ";", "\n}", "\n{}"}) {
    SCOPED_TRACE(testing::PrintToString(tail));
    EXPECT_FALSE(V::parse(msg + tail));
  }
}

TEST(ViewerMsg, NestingLimitCountsTheMessageObject) {
  // Wraps the brackets in an unknown member of "cad", which is otherwise ignored, so only depth
  // can cause a refusal. With the message object counted, 126 gives 127 levels and is accepted;
  // 127 gives 128 and is not.
  auto with_nesting = [](int levels) {
    return R"({"t":"cad","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  EXPECT_TRUE(V::parse(with_nesting(126)));
  EXPECT_FALSE(V::parse(with_nesting(127)));
}

}  // namespace
}  // namespace vxr::core::proto
