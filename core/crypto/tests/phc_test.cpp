/*
 * Pins down how PHC strings are split into id, version, parameters, salt and hash, and what the
 * parser refuses. parse judges the form of the whole text, and param_u32 then reads single
 * parameters as numbers.
 */
#include "phc.h"

#include "crypto.h"

#include <gtest/gtest.h>

namespace vxr::crypto::phc {
namespace {

TEST(Phc, ReadsAllFields) {
  ASSERT_TRUE(init());
  const auto p = parse("$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2g");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->id, "argon2id");
  EXPECT_EQ(p->version, 19u);
  ASSERT_EQ(p->params.size(), 3u);
  EXPECT_EQ(param_u32(*p, "m"), 19456u);
  EXPECT_EQ(param_u32(*p, "t"), 2u);
  EXPECT_EQ(param_u32(*p, "p"), 1u);
  // The salt stays text as written, whereas the hash comes back decoded.
  EXPECT_EQ(p->salt, "c2FsdHNhbHQ");
  EXPECT_EQ(p->hash, (std::vector<std::uint8_t>{'h', 'a', 's', 'h', 'h', 'a', 's', 'h'}));
}

TEST(Phc, OptionalFields) {
  ASSERT_TRUE(init());
  struct Case {
    std::string_view text;
    bool version, params, salt, hash;
  };
  // With the version or the parameters left out, the next segment must not be taken for them: in
  // the "v=16" row the text after the version is the salt.
  const Case cases[] = {
      {"$argon2id", false, false, false, false},
      {"$argon2id$m=8,t=1,p=1$c2FsdA$aGFzaA", false, true, true, true},
      {"$argon2id$v=16$c2FsdA$aGFzaA", true, false, true, true},
      {"$scrypt$ln=16,r=8,p=1$c2FsdA$aGFzaA", false, true, true, true},
      {"$argon2id$v=19$m=8,t=1,p=1$c2FsdA", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto p = parse(c.text);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->version.has_value(), c.version);
    EXPECT_EQ(!p->params.empty(), c.params);
    EXPECT_EQ(p->salt.has_value(), c.salt);
    EXPECT_EQ(p->hash.has_value(), c.hash);
  }
}

TEST(Phc, RefusesMalformedText) {
  ASSERT_TRUE(init());
  const std::string_view bad[] = {
      "",
      "argon2id$v=19",                                 // no leading $
      "$",                                             // empty id
      "$Argon2id$v=19",                                // capitals in the id
      "$argon2id$v=019$m=8,t=1,p=1$c2FsdA$aGFzaA",     // leading zero
      "$argon2id$v=x$m=8$c2FsdA$aGFzaA",
      "$argon2id$m=8,m=9$c2FsdA$aGFzaA",               // repeated parameter
      "$argon2id$m=8,,t=1$c2FsdA$aGFzaA",
      "$argon2id$m=$c2FsdA$aGFzaA",
      "$argon2id$m=8$c2Fs*dA$aGFzaA",                  // salt outside B64 characters
      "$argon2id$m=8$c2FsdA$aGFzaA==",                 // padded hash
      "$argon2id$m=8$c2FsdA$aGFz-A",                   // url-safe hash
      "$argon2id$m=8$c2FsdA$aGFzaA$extra",
      "$2b$12$R9h/cIPz0gi.URNNX3kh2OPST9/PgBkqquzi.Ss7KIUgO2t0jWMUW",  // bcrypt
      "plain text password",
  };
  // One bad segment refuses the whole text, and no partial result comes back.
  for (auto text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse(text).has_value());
  }
}

TEST(Phc, NumericParameters) {
  ASSERT_TRUE(init());
  // parse accepts values that aren't plain numbers, and param_u32 refuses them later. The largest
  // 32-bit value passes, while 4294967296 gives nothing instead of wrapping to 0. A sign, a
  // leading zero or a trailing letter also gives nothing, just like "g", which isn't there.
  const auto p = parse("$x$a=4294967295,b=4294967296,c=-1,d=0,e=01,f=1a");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(param_u32(*p, "a"), 4294967295u);
  EXPECT_EQ(param_u32(*p, "b"), std::nullopt);
  EXPECT_EQ(param_u32(*p, "c"), std::nullopt);
  EXPECT_EQ(param_u32(*p, "d"), 0u);
  EXPECT_EQ(param_u32(*p, "e"), std::nullopt);
  EXPECT_EQ(param_u32(*p, "f"), std::nullopt);
  EXPECT_EQ(param_u32(*p, "g"), std::nullopt);
}

}  // namespace
}  // namespace vxr::crypto::phc
