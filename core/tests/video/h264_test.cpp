/*
 * Tests the H.264 bit reader and the slice QP parser on streams written field by field. Nal
 * collects bits and wraps them as a unit, the helpers sps, pps, idr and p_slice write just the
 * headers that the parser needs, and cat joins them into one stream. The expected QP is 26 plus
 * the offset of the PPS plus the delta of the slice. Slice fields have no length of their own in
 * the stream, so the options given to a slice must agree with those of its parameter sets.
 */
#include "video/h264.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace h264 = vxr::core::h264;

namespace {

// Writes syntax elements MSB first and wraps them as an Annex-B NAL unit with
// emulation-prevention bytes, as an encoder would.
class Nal {
 public:
  explicit Nal(uint8_t header) : header_(header) {}
  // Appends the low n bits of v; u(4, 5) adds 0101. Returning the object lets a header be written
  // as one chain in syntax order.
  Nal& u(unsigned n, uint32_t v) {
    for (int i = int(n) - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
    return *this;
  }
  // Exp-Golomb: v + 1 in binary, after as many zeros as it has bits behind its leading one. For 3,
  // x is 4 and len is 2, giving 00100. The sum is 64 bits wide so that the largest v does not wrap
  // to 0.
  Nal& ue(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    u(len, 0);
    for (int i = len; i >= 0; --i) bits_.push_back((x >> i) & 1);
    return *this;
  }
  // Maps 1, -1, 2, -2 to 1, 2, 3, 4. The 64-bit product keeps INT32_MAX exact: 4294967293 still
  // fits the unsigned code.
  Nal& se(int32_t v) { return ue(v > 0 ? uint32_t(2 * int64_t{v} - 1) : uint32_t(-2 * int64_t{v})); }

  // Start code, header and escaped RBSP (with the stop bit).
  std::vector<uint8_t> bytes() const {
    // Works on a copy, so the stop bit and the padding do not end up in the builder. Bits 01010
    // become 01010100, or 0x54.
    auto b = bits_;
    b.push_back(1);
    while (b.size() % 8) b.push_back(0);
    std::vector<uint8_t> rbsp;
    for (size_t i = 0; i < b.size(); i += 8) {
      uint8_t v = 0;
      for (int k = 0; k < 8; ++k) v = uint8_t(v << 1 | b[i + k]);
      rbsp.push_back(v);
    }
    std::vector<uint8_t> out{0, 0, 0, 1, header_};
    int zeros = 0;
    for (uint8_t v : rbsp) {
      // A byte up to 3 after two zeros could look like a start code, so a 03 goes in between and
      // the count restarts: 00 00 00 00 becomes 00 00 03 00 00.
      if (zeros >= 2 && v <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(v);
      zeros = v == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  uint8_t header_;
  std::vector<int> bits_;
};

struct SpsOpts {
  uint32_t profile = 66;
  uint32_t log2_frame_minus4 = 0;
  uint32_t poc_type = 0;
  uint32_t log2_poc_minus4 = 0;
  bool scaling_matrix = false;
  uint32_t bit_depth_minus8 = 0;  // High profile only
};

// Writes an SPS with id 0. POC type 0 and 2 are covered; type 1 would need further fields that are
// not written here.
std::vector<uint8_t> sps(SpsOpts o = {}) {
  Nal n(0x67);
  n.u(8, o.profile).u(8, 0).u(8, 40).ue(0);
  if (o.profile == 100) {
    n.ue(1).ue(o.bit_depth_minus8).ue(0).u(1, 0).u(1, o.scaling_matrix);
    if (o.scaling_matrix) {
      n.u(1, 1).se(-8);  // list 0 present: one delta to 0 ends it
      // The other seven of the eight scaling lists are marked absent.
      for (int i = 1; i < 8; ++i) n.u(1, 0);
    }
  }
  n.ue(o.log2_frame_minus4).ue(o.poc_type);
  if (o.poc_type == 0) n.ue(o.log2_poc_minus4);
  // The size is 120 x 68 macroblocks. The frames-only flag is 1, so slice headers carry no field
  // flag, and idr and p_slice rely on that.
  n.ue(1).u(1, 0).ue(119).ue(67).u(1, 1).u(1, 1).u(1, 0).u(1, 0);
  return n.bytes();
}

std::vector<uint8_t> pps(int32_t qp_minus26 = 0, bool weighted = false, uint32_t slice_groups = 0,
                         bool cabac = false) {
  Nal n(0x68);
  // Both ids are 0, so a new PPS replaces the previous one. The flag after the entropy mode stays
  // 0, which keeps an extra POC field out of the slice headers.
  n.ue(0).ue(0).u(1, cabac).u(1, 0).ue(slice_groups);
  if (slice_groups) n.ue(0);  // slice_group_map_type
  n.ue(0).ue(0).u(1, weighted).u(2, 0).se(qp_minus26).se(0).se(0).u(1, 1).u(1, 0).u(1, 0);
  return n.bytes();
}

// The widths must equal the SPS values plus 4, so log2_frame_minus4 = 12 goes with frame_bits =
// 16, and cabac must match the PPS. Otherwise the QP delta is read from the wrong bits.
struct SliceOpts {
  uint32_t frame_bits = 4;
  uint32_t poc_bits = 4;
  bool cabac = false;
};

std::vector<uint8_t> idr(int32_t qp_delta, SliceOpts o = {}) {
  Nal n(0x65);
  // The two single bits are the reference marking flags of an IDR picture. Nothing follows the QP
  // delta, as the parser has no need of slice data.
  n.ue(0).ue(7).ue(0).u(o.frame_bits, 0).ue(0).u(o.poc_bits, 0).u(1, 0).u(1, 0).se(qp_delta);
  return n.bytes();
}

std::vector<uint8_t> p_slice(int32_t qp_delta, SliceOpts o = {}) {
  Nal n(0x41);
  n.ue(0).ue(5).ue(0).u(o.frame_bits, 1).u(o.poc_bits, 2);
  n.u(1, 0);  // num_ref_idx_active_override_flag
  n.u(1, 0);  // ref_pic_list_modification_flag_l0
  n.u(1, 0);  // adaptive_ref_pic_marking_mode_flag
  // The CABAC table index exists only in slices that are not intra, which is why idr has no such
  // field.
  if (o.cabac) n.ue(0);
  n.se(qp_delta);
  return n.bytes();
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(BitReader, RemovesEmulationPreventionAndStopsAtTheEnd) {
  {
    const uint8_t b[] = {0x00, 0x00, 0x03, 0x01};
    h264::BitReader r(b);
    EXPECT_EQ(r.bits(24), 0x000001u);
    EXPECT_EQ(r.bits(1), std::nullopt);
  }
  {
    const uint8_t b[] = {0x00, 0x00, 0x03, 0x03, 0x00, 0x00, 0x03};  // the count restarts after a 03
    h264::BitReader r(b);
    // Both 03 bytes that follow two zeros are dropped, the one at the very end too, leaving 00 00
    // 03 00 00.
    EXPECT_EQ(r.bits(32), 0x00000300u);
    EXPECT_EQ(r.bits(8), 0x00u);
    EXPECT_EQ(r.bits(1), std::nullopt);
  }
  {
    const uint8_t b[] = {0xA5};
    h264::BitReader r(b);
    EXPECT_EQ(r.bits(0), 0u);
    EXPECT_EQ(r.bits(9), std::nullopt);  // a failed read consumes nothing
    EXPECT_EQ(r.bits(8), 0xA5u);
  }
}

// A code with n leading zeros is worth 2^n - 1 plus its next n bits. With 31 zeros and the bits
// 11...10 that makes 0xFFFFFFFE, the largest case here; 32 zeros are refused.
TEST(BitReader, ExpGolomb) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<uint32_t> ue;
    std::optional<int32_t> se;
  } cases[] = {
      {{0x80}, 0, 0},
      {{0x40}, 1, 1},   // 010
      {{0x60}, 2, -1},  // 011
      {{0x20}, 3, 2},   // 00100
      {{0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFFFFEu, -0x7FFFFFFF},  // 31 zeros
      {{0x00, 0x00, 0x00, 0x00, 0x80}, std::nullopt, std::nullopt},  // 32 zeros
      {{0x01}, std::nullopt, std::nullopt},                          // runs out
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Two readers, because reading a code consumes it.
    h264::BitReader a(cases[i].bytes), b(cases[i].bytes);
    EXPECT_EQ(a.ue(), cases[i].ue);
    EXPECT_EQ(b.se(), cases[i].se);
  }
}

TEST(SliceQp, Fixtures) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<int32_t> qp;
  } cases[] = {
      {"SPS, PPS, IDR", cat({sps(), pps(0), idr(-3)}), 23},
      {"pic_init_qp offset", cat({sps(), pps(4), idr(2)}), 32},
      {"two slices: the first counts", cat({sps(), pps(0), idr(-3), idr(5)}), 23},
      {"weighted P gives up, the next slice counts", cat({sps(), pps(0, true), p_slice(1), idr(4)}), 30},
      {"High profile with a scaling list", cat({sps({.profile = 100, .scaling_matrix = true}), pps(0), idr(-6)}), 20},
      {"poc type 2", cat({sps({.poc_type = 2}), pps(0), []{
         Nal n(0x65);
         n.ue(0).ue(7).ue(0).u(4, 0).ue(0).u(1, 0).u(1, 0).se(1);
         return n.bytes();
       }()}), 27},
      // 16-bit frame_num and POC of zeros make 00 00 00 runs that need escaping.
      {"escaped slice header",
       cat({sps({.log2_frame_minus4 = 12, .log2_poc_minus4 = 12}), pps(0),
            idr(-1, {.frame_bits = 16, .poc_bits = 16})}),
       25},
      {"CABAC P slice", cat({sps(), pps(0, false, 0, true), p_slice(3, {.cabac = true})}), 29},
      {"slice without parameter sets", idr(0), std::nullopt},
      {"truncated slice", [] {
         auto b = cat({sps(), pps(0), idr(-3)});
         // The delta -3 is the code 00111 in bits 21 to 25 of the slice, so dropping the last byte
         // removes just its final bit.
         b.resize(b.size() - 1);
         return b;
       }(), std::nullopt},
      {"two bytes", {0x00, 0x01}, std::nullopt},
      {"no start code", {0x65, 0x88, 0x80, 0x40}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, or the slice without parameter sets would find those of an
    // earlier case.
    h264::ParamState state;
    EXPECT_EQ(h264::slice_qp(state, c.bytes), c.qp);
  }
}

// The QP may run from -6 for each bit of depth above 8, so -12 at 10 bits, up to 51. The PPS value
// is checked on its own: 26 + 26 = 52 is refused although the delta of -10 would bring it back to
// 42. At 14 bits the limit is -36, which -63 + 26 = -37 misses at any depth.
TEST(SliceQp, ValuesOutsideTheRangesH264AllowsAreRefused) {
  constexpr int32_t kMax = INT32_MAX, kMin = INT32_MIN + 1;  // the extremes se() can read
  const SpsOpts ten_bit{.profile = 100, .bit_depth_minus8 = 2};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<int32_t> qp;
  } cases[] = {
      {"highest pic_init_qp", cat({sps(), pps(25), idr(0)}), 51},
      {"pic_init_qp over 51", cat({sps(), pps(26), idr(-10)}), std::nullopt},
      {"lowest 8-bit QP", cat({sps(), pps(-26), idr(0)}), 0},
      {"8-bit QP under 0", cat({sps(), pps(-20), idr(-7)}), std::nullopt},
      {"slice QP over 51", cat({sps(), pps(0), idr(26)}), std::nullopt},
      {"10-bit QP down to -12", cat({sps(ten_bit), pps(-38), idr(0)}), -12},
      {"10-bit QP under -12", cat({sps(ten_bit), pps(-26), idr(-13)}), std::nullopt},
      {"pic_init_qp under any bit depth", cat({sps(ten_bit), pps(-63), idr(0)}), std::nullopt},
      {"bit depth over 14", cat({sps({.profile = 100, .bit_depth_minus8 = 7}), pps(0), idr(0)}), std::nullopt},
      // These overflowed a 32-bit sum before.
      {"largest pic_init_qp_minus26", cat({sps(), pps(kMax), idr(0)}), std::nullopt},
      {"smallest pic_init_qp_minus26", cat({sps(), pps(kMin), idr(0)}), std::nullopt},
      {"largest slice_qp_delta", cat({sps(), pps(25), idr(kMax)}), std::nullopt},
      {"smallest slice_qp_delta", cat({sps(), pps(-26), idr(kMin)}), std::nullopt},
      {"largest delta in a P slice", cat({sps(), pps(0), p_slice(kMax)}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h264::ParamState state;
    EXPECT_EQ(h264::slice_qp(state, c.bytes), c.qp);
  }
}

TEST(SliceQp, ParameterSetsAreRememberedAndReplaced) {
  h264::ParamState state;
  ASSERT_EQ(h264::slice_qp(state, cat({sps(), pps(0), idr(-3)})), 23);
  EXPECT_EQ(h264::slice_qp(state, p_slice(4)), 30);  // from the remembered PPS

  // A PPS with slice groups invalidates the slot until a good one arrives.
  EXPECT_EQ(h264::slice_qp(state, cat({pps(0, false, 1), p_slice(4)})), std::nullopt);
  EXPECT_FALSE(state.pps.has_value());
  EXPECT_EQ(h264::slice_qp(state, p_slice(4)), std::nullopt);
  // Only the PPS had to be sent again; the SPS was still remembered: 26 + 2 + 4 = 32.
  EXPECT_EQ(h264::slice_qp(state, cat({pps(2), p_slice(4)})), 32);

  // Parameter sets after the first QP still update the state.
  EXPECT_EQ(h264::slice_qp(state, cat({p_slice(0), pps(-10)})), 28);
  // The call before used the old PPS for its slice, 26 + 2 = 28; the one that came after it counts
  // from here: 26 - 10 = 16.
  EXPECT_EQ(h264::slice_qp(state, p_slice(0)), 16);

  // A truncated SPS invalidates its slot.
  auto bad = sps();
  // Seven bytes are the start code, the NAL header, the profile and the constraint flags; the
  // level is already missing.
  bad.resize(7);
  EXPECT_EQ(h264::slice_qp(state, cat({bad, p_slice(0)})), std::nullopt);
  EXPECT_FALSE(state.sps.has_value());
}
