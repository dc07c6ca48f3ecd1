/*
 * Recovers the quantiser from encoded H.264 bytes. The input is split at start codes and each unit
 * is stripped of its emulation-prevention bytes; parameter sets replace those in the caller's
 * state, and the first readable slice header gives the initial QP plus its delta. Header fields
 * are packed bit by bit with no lengths of their own, so the parsers must consume even unused
 * fields in syntax order: one bit missed shifts all that follows. A failed read therefore ends
 * that unit's parse without a result.
 */
#include "video/h264.h"

namespace vxr::core::h264 {
namespace {

// A failed read anywhere in a parse ends it; the helpers below read into a
// reference and report success so the parse reads like the syntax tables.
struct Reader {
  // Held by reference, so a parser can mix calls on the wrapper and on the BitReader itself and
  // both advance one position.
  BitReader& r;
  bool bits(unsigned n, uint32_t& out) {
    auto v = r.bits(n);
    if (!v) return false;
    out = *v;
    return true;
  }
  bool flag(bool& out) {
    uint32_t v = 0;
    if (!bits(1, v)) return false;
    out = v != 0;
    return true;
  }
  bool ue(uint32_t& out) {
    auto v = r.ue();
    if (!v) return false;
    out = *v;
    return true;
  }
  bool se(int32_t& out) {
    auto v = r.se();
    if (!v) return false;
    out = *v;
    return true;
  }
  bool skip_ue() {
    uint32_t v;
    return ue(v);
  }
  bool skip_se() {
    int32_t v;
    return se(v);
  }
};

// Value ranges H.264 allows; anything outside them is a broken stream.
constexpr uint32_t kMaxBitDepthMinus8 = 6;
// Each extra bit of depth adds six QP steps below zero, so 14-bit luma reaches down to −36.
constexpr int32_t kMaxQpBdOffset = 6 * kMaxBitDepthMinus8;
constexpr int64_t kMaxQp = 51;

// These profiles carry chroma format, bit depth and scaling matrices in the SPS. Taking a profile
// for the wrong kind would misread all later fields.
bool high_profile(uint32_t idc) {
  switch (idc) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

std::optional<Sps> parse_sps(BitReader& br) {
  Reader r{br};
  Sps s;
  uint32_t profile_idc, skip;
  // Profile, constraint flags, level and the set's id; the id is dropped because the state keeps a
  // single slot.
  if (!r.bits(8, profile_idc) || !r.bits(8, skip) || !r.bits(8, skip) || !r.skip_ue()) return {};
  if (high_profile(profile_idc)) {
    uint32_t chroma_format_idc;
    bool flag;
    if (!r.ue(chroma_format_idc)) return {};
    if (chroma_format_idc == 3 && !r.flag(s.separate_colour_plane)) return {};
    uint32_t luma_depth_minus8;
    if (!r.ue(luma_depth_minus8) || luma_depth_minus8 > kMaxBitDepthMinus8) return {};
    // 10-bit luma is coded as 2, giving an offset of 12 and a lowest QP of −12.
    s.qp_bd_offset = 6 * static_cast<int32_t>(luma_depth_minus8);
    if (!r.skip_ue() || !r.flag(flag)) return {};
    bool matrix_present;
    if (!r.flag(matrix_present)) return {};
    if (matrix_present) {
      // The first six lists are 4×4 with 16 entries and the rest 8×8 with 64; 4:4:4 has six of the
      // latter instead of two.
      const int lists = chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        bool present;
        if (!r.flag(present)) return {};
        if (present && !br.skip_scaling_list(i < 6 ? 16 : 64)) return {};
      }
    }
  }
  uint32_t v;
  if (!r.ue(v)) return {};
  s.log2_max_frame_num = v + 4;
  if (!r.ue(s.pic_order_cnt_type)) return {};
  if (s.pic_order_cnt_type == 0) {
    if (!r.ue(v)) return {};
    s.log2_max_pic_order_cnt_lsb = v + 4;
  } else if (s.pic_order_cnt_type == 1) {
    uint32_t cycle;
    if (!r.flag(s.delta_pic_order_always_zero) || !r.skip_se() || !r.skip_se() || !r.ue(cycle))
      return {};
    // A damaged count cannot keep this running past the data: each pass uses at least one bit, so
    // the loop fails at the end of the payload.
    for (uint32_t i = 0; i < cycle; ++i)
      if (!r.skip_se()) return {};
  }
  bool flag;
  if (!r.skip_ue() || !r.flag(flag) || !r.skip_ue() || !r.skip_ue() || !r.flag(s.frame_mbs_only))
    return {};
  if (!s.frame_mbs_only && !r.flag(flag)) return {};
  bool cropping;
  if (!r.flag(flag) || !r.flag(cropping)) return {};
  if (cropping)
    for (int i = 0; i < 4; ++i)
      if (!r.skip_ue()) return {};
  // The VUI that may follow has no influence on slice headers, so reading stops here.
  return s;
}

std::optional<Pps> parse_pps(BitReader& br) {
  Reader r{br};
  Pps p;
  uint32_t slice_groups, v;
  if (!r.skip_ue() || !r.skip_ue() || !r.flag(p.entropy_coding_mode) ||
      !r.flag(p.bottom_field_pic_order_in_frame_present) || !r.ue(slice_groups))
    return {};
  // The field is the count minus one. Several slice groups would add fields here and in the slice
  // header that these parsers do not read, so such a set is refused.
  if (slice_groups != 0) return {};
  if (!r.ue(v)) return {};
  p.num_ref_idx_l0_default_active = v + 1;
  if (!r.ue(v)) return {};
  p.num_ref_idx_l1_default_active = v + 1;
  int32_t qp_minus26;
  bool flag;
  if (!r.flag(p.weighted_pred) || !r.bits(2, p.weighted_bipred_idc) || !r.se(qp_minus26) ||
      !r.skip_se() || !r.skip_se() || !r.flag(flag) || !r.flag(flag) ||
      !r.flag(p.redundant_pic_cnt_present))
    return {};
  // Its range depends on the bit depth of an SPS that may come later: take
  // the widest here; the slice's QP is checked against its own SPS.
  if (qp_minus26 < -(26 + kMaxQpBdOffset) || qp_minus26 > 25) return {};
  p.pic_init_qp = 26 + qp_minus26;
  return p;
}

bool skip_list_modification(Reader& r) {
  bool present;
  if (!r.flag(present)) return false;
  if (!present) return true;
  // Entries are pairs of an operation and its value; operation 3 ends the list and has no value.
  for (;;) {
    uint32_t idc;
    if (!r.ue(idc)) return false;
    if (idc == 3) return true;
    if (!r.skip_ue()) return false;
  }
}

bool skip_ref_pic_marking(Reader& r, bool idr) {
  bool flag;
  if (idr) return r.flag(flag) && r.flag(flag);
  bool adaptive;
  if (!r.flag(adaptive)) return false;
  if (!adaptive) return true;
  // Operation 0 ends the list. The tests overlap on purpose: 3 passes two of them and reads two
  // values, 1, 2, 4 and 6 read one, and 5 reads none.
  for (;;) {
    uint32_t op;
    if (!r.ue(op)) return false;
    if (op == 0) return true;
    if ((op == 1 || op == 3) && !r.skip_ue()) return false;
    if (op == 2 && !r.skip_ue()) return false;
    if ((op == 3 || op == 6) && !r.skip_ue()) return false;
    if (op == 4 && !r.skip_ue()) return false;
  }
}

std::optional<int32_t> parse_slice_qp(BitReader& br, uint8_t header, const Sps& sps, const Pps& pps) {
  Reader r{br};
  // A header byte of 0x65 gives type 5, an IDR slice, and a reference value of 3.
  const uint32_t nal_type = header & 0x1f;
  const uint32_t nal_ref_idc = (header >> 5) & 0x3;
  const bool idr = nal_type == 5;
  uint32_t slice_type, v;
  if (!r.skip_ue() || !r.ue(slice_type) || !r.skip_ue()) return {};
  const uint32_t t = slice_type % 5;
  const bool p_or_sp = t == 0 || t == 3, b = t == 1, intra = t == 2 || t == 4;
  if (sps.separate_colour_plane && !r.bits(2, v)) return {};
  if (!r.bits(sps.log2_max_frame_num, v)) return {};
  bool field = false, flag;
  if (!sps.frame_mbs_only) {
    if (!r.flag(field)) return {};
    if (field && !r.flag(flag)) return {};
  }
  if (idr && !r.skip_ue()) return {};
  // The extra delta for the bottom field is coded only when the picture is a whole frame.
  const bool bottom_delta = pps.bottom_field_pic_order_in_frame_present && !field;
  if (sps.pic_order_cnt_type == 0) {
    if (!r.bits(sps.log2_max_pic_order_cnt_lsb, v)) return {};
    if (bottom_delta && !r.skip_se()) return {};
  } else if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero) {
    if (!r.skip_se()) return {};
    if (bottom_delta && !r.skip_se()) return {};
  }
  if (pps.redundant_pic_cnt_present && !r.skip_ue()) return {};
  if (b && !r.flag(flag)) return {};
  if (p_or_sp || b) {
    bool override_refs;
    if (!r.flag(override_refs)) return {};
    if (override_refs) {
      if (!r.skip_ue()) return {};
      if (b && !r.skip_ue()) return {};
    }
  }
  if (!intra) {
    if (!skip_list_modification(r)) return {};
    if (b && !skip_list_modification(r)) return {};
  }
  // An explicit weight table would come next, and its length depends on the reference counts
  // discarded above. The slice gives no QP, and slice_qp tries the next one.
  if ((pps.weighted_pred && p_or_sp) || (pps.weighted_bipred_idc == 1 && b)) return {};
  if (nal_ref_idc != 0 && !skip_ref_pic_marking(r, idr)) return {};
  if (pps.entropy_coding_mode && !intra && !r.skip_ue()) return {};
  int32_t delta;
  if (!r.se(delta)) return {};
  // The sum is taken in 64 bits because a damaged delta can be near the 32-bit limits. An initial
  // 26 with a delta of −4 gives 22.
  const int64_t qp = int64_t{pps.pic_init_qp} + delta;
  if (qp < -sps.qp_bd_offset || qp > kMaxQp) return {};
  return static_cast<int32_t>(qp);
}

// The NAL units of an Annex-B stream, each without its start code and
// without trailing zero bytes.
std::vector<std::span<const uint8_t>> split_units(std::span<const uint8_t> bytes) {
  std::vector<std::span<const uint8_t>> units;
  const size_t n = bytes.size();
  auto is_start = [&](size_t i) { return i + 2 < n && bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1; };
  size_t i = 0;
  while (i < n && !is_start(i)) ++i;
  while (i < n) {
    const size_t begin = i + 3;
    size_t end = begin;
    while (end < n && !is_start(end)) ++end;
    // A four-byte start code is found at its second byte, which leaves its first zero at the end
    // of the unit before; trimming removes it.
    size_t last = end;
    while (last > begin && bytes[last - 1] == 0) --last;
    // Empty units are dropped, so callers may read the header byte unchecked.
    if (last > begin) units.push_back(bytes.subspan(begin, last - begin));
    i = end;
  }
  return units;
}

}  // namespace

BitReader::BitReader(std::span<const uint8_t> payload) {
  rbsp_.reserve(payload.size());
  int zeros = 0;
  for (uint8_t b : payload) {
    // The bytes 00 00 03 01 become 00 00 01. The zero count starts afresh, so another 03 is
    // dropped only after two more zeros.
    if (b == 0x03 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    rbsp_.push_back(b);
  }
}

std::optional<uint32_t> BitReader::bits(unsigned n) {
  if (n == 0) return 0u;
  // A refused read leaves the position where it was.
  if (n > 32 || pos_ + n > rbsp_.size() * 8) return std::nullopt;
  uint64_t v = 0;
  for (unsigned k = 0; k < n; ++k, ++pos_) v = (v << 1) | ((rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
  return static_cast<uint32_t>(v);
}

std::optional<uint32_t> BitReader::ue() {
  unsigned zeros = 0;
  for (;;) {
    auto bit = bits(1);
    if (!bit) return std::nullopt;
    if (*bit) break;
    // With at most 31 leading zeros the largest value is 2^32 − 2, which still fits the result.
    if (++zeros > 31) return std::nullopt;
  }
  auto rest = bits(zeros);
  if (!rest) return std::nullopt;
  // The bits 00101 have two leading zeros and the remainder 01, so the value is 4 − 1 + 1 = 4.
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + *rest);
}

std::optional<int32_t> BitReader::se() {
  auto k = ue();
  if (!k) return std::nullopt;
  // Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 become 1, −1, 2, −2.
  if (*k & 1) return static_cast<int32_t>((uint64_t{*k} + 1) / 2);
  return -static_cast<int32_t>(*k / 2);
}

bool BitReader::skip_scaling_list(unsigned size) {
  int last = 8, next = 8;
  for (unsigned j = 0; j < size; ++j) {
    // Once next is 0 the remaining entries repeat the last value and have no bits in the stream,
    // so reading more deltas would lose alignment.
    if (next != 0) {
      auto delta = se();
      if (!delta) return false;
      next = static_cast<int>((int64_t{last} + *delta + 256) % 256);
      // A large negative delta leaves a negative remainder; this brings it back into 0 to 255.
      if (next < 0) next += 256;
    }
    if (next != 0) last = next;
  }
  return true;
}

std::optional<int32_t> slice_qp(ParamState& state, std::span<const uint8_t> bytes) {
  if (bytes.size() <= 2) return std::nullopt;
  std::optional<int32_t> qp;
  for (auto unit : split_units(bytes)) {
    const uint8_t header = unit[0];
    const uint8_t type = header & 0x1f;
    BitReader br(unit.subspan(1));
    if (type == 7) {
      // A set that fails to parse empties its slot, so later slices are skipped rather than read
      // with outdated fields.
      state.sps = parse_sps(br);
    } else if (type == 8) {
      state.pps = parse_pps(br);
    } else if ((type == 1 || type == 5) && !qp && state.sps && state.pps) {
      // The loop goes on after a QP is found, because parameter sets further on must still be
      // stored for later calls.
      qp = parse_slice_qp(br, header, *state.sps, *state.pps);
    }
  }
  return qp;
}

}  // namespace vxr::core::h264
