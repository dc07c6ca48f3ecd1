// Reading the quantiser back from encoded H.264: neither encoder reports the
// QP it used, so the pump parses the first slice header of each access unit
// (ITU-T H.264 clauses 7.3.2.1.1, 7.3.2.2, 7.3.3), remembering the latest
// sequence and picture parameter sets across calls.
//
// Thread contract: a ParamState belongs to one encoder thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vxr::core::h264 {

struct Sps {
  bool separate_colour_plane = false;
  uint32_t log2_max_frame_num = 4;
  uint32_t pic_order_cnt_type = 0;
  uint32_t log2_max_pic_order_cnt_lsb = 4;
  bool delta_pic_order_always_zero = false;
  bool frame_mbs_only = true;
  int32_t qp_bd_offset = 0;  // 6 × (luma bit depth − 8): the QP runs from −this to 51
};

struct Pps {
  bool entropy_coding_mode = false;
  bool bottom_field_pic_order_in_frame_present = false;
  uint32_t num_ref_idx_l0_default_active = 1;
  uint32_t num_ref_idx_l1_default_active = 1;
  bool weighted_pred = false;
  uint32_t weighted_bipred_idc = 0;
  int32_t pic_init_qp = 26;
  bool redundant_pic_cnt_present = false;
};

// One slot of each kind: the latest set wins, whatever its id. An empty slot
// is an invalid one (none seen yet, or the latest failed to read).
struct ParamState {
  std::optional<Sps> sps;
  std::optional<Pps> pps;
};

// The RBSP of one NAL unit (emulation-prevention bytes removed), read most
// significant bit first. Every read returns none once it would pass the end.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> payload);

  std::optional<uint32_t> bits(unsigned n);  // n <= 32; n = 0 gives 0
  std::optional<uint32_t> ue();
  std::optional<int32_t> se();
  bool skip_scaling_list(unsigned size);

 private:
  std::vector<uint8_t> rbsp_;
  size_t pos_ = 0;  // in bits
};

// The QP of the first slice of `bytes` (Annex-B, one encode call's output)
// whose header parses completely; parameter sets anywhere in `bytes` update
// `state`. None when no slice gives one.
std::optional<int32_t> slice_qp(ParamState& state, std::span<const uint8_t> bytes);

}  // namespace vxr::core::h264
