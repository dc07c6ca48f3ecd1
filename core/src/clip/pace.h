// The file sender's delay-based rate limit. The channel's buffered amount
// bounds only what waits in this end's data-channel queue; SCTP below it still
// fills the narrowest queue on the path, and the picture waits behind the
// file. So the sender also holds a rate that keeps the queueing delay (the
// round trip over its lowest value of the last minutes) near a small target:
// a delay above it cuts the rate multiplicatively from what actually went
// out, a delay below it grows the rate additively (more the further below),
// and a limit that no longer binds is lifted, so an idle fast link costs
// nothing. A transfer that finds no limit starts at a modest rate and
// doubles it on each sample that shows no queue (as a slow start does)
// rather than handing the stack all it takes: the buffers below the
// channel's take a second or more of a slow link before any round trip
// shows it.
//
// Thread contract: a plain value owned by one task (the session's strand).
#pragma once

#include "runtime/clock.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace vxr::core::pace {

using Clock = runtime::Clock;

// The delay allowed over the base round trip.
inline constexpr double kTargetMs = 25;
// Above this many targets the cut is deeper.
inline constexpr double kHeavyTargets = 4;
inline constexpr double kCut = 0.75;
inline constexpr double kHeavyCut = 0.5;
// The slowest the sender is held to (bytes/s), so a transfer always moves.
inline constexpr double kMinRate = 16 * 1024;
// The additive step per second at zero queueing delay: a share of the rate
// of the last cut, at least kMinStep.
inline constexpr double kStepShare = 0.05;
inline constexpr double kMinStep = 16 * 1024;
// After a cut, further delay is not cut for this long: the queue takes
// time to drain, and a receiver report's round trip can be as old as the
// sender report it answers.
inline constexpr auto kCutHold = std::chrono::seconds(2);
// A limit this many times above what went out no longer binds.
inline constexpr double kLiftAbove = 2;
// The base round trip is the lowest sample of the last kBaseBuckets buckets
// of kBucket each.
inline constexpr auto kBucket = std::chrono::seconds(20);
inline constexpr size_t kBaseBuckets = 6;
// Bursts the sender may make over its rate, in time at that rate.
inline constexpr auto kBurst = std::chrono::milliseconds(20);
// The smallest piece sent while limited, in bytes.
inline constexpr size_t kMinPiece = 4096;
// Where a transfer that finds no limit starts (bytes/s): 16 of the smallest
// pieces a second, below any link the picture is usable on.
inline constexpr double kStartRate = 64 * 1024;
// While starting, a sample whose delay is at most this doubles the rate.
inline constexpr double kRampMs = kTargetMs / 2;
// A base round trip at most this short is a near path (this machine, a
// LAN, or a slow cable close by): a ramp from kStartRate doubling once a
// sample would take many samples to reach a LAN's speed, so there it grows
// kNearRamp times a sample. It still starts low: started without a limit, a
// slow near link took the whole file into the stacks' buffers (several MB
// below the channel's buffered amount) before the first sample, and the
// picture waited behind them for the whole transfer.
inline constexpr double kNearMs = 5;
inline constexpr double kNearRamp = 4;

// What one round-trip sample decided.
enum class Decision {
  Idle,     // nothing was sent since the sample before: only the base moves
  Free,     // no limit, and none needed
  Cut,      // delay above the target: the rate was cut
  Hold,     // delay above the target within kCutHold of the last cut
  Grow,     // delay at or below the target: the limit grew
  Lift,     // the limit no longer bound: lifted
  Ramp,     // starting, and no queue: the limit doubled (kNearRamp times on a near path)
};

class FilePace {
 public:
  // A transfer begins: without a limit, with nothing sent since the last
  // sample and a round trip known, it starts at kStartRate. Call before its
  // first piece.
  void begin();
  // `bytes` handed to the channel at `now`.
  void sent(Clock::time_point now, uint64_t bytes);
  // A round-trip sample in milliseconds (0 or less is ignored, giving Idle),
  // with the bytes still waiting in this end's channel buffer: what went out
  // is what was sent less what the buffer gained.
  Decision observe_rtt(Clock::time_point now, double rtt_ms, uint64_t buffered = 0);

  // Bytes per second the sender is held to; none: no limit.
  std::optional<double> rate() const { return rate_; }
  std::optional<double> base_rtt_ms() const;
  // How long to wait at `now` before sending `bytes`; zero without a limit.
  // Counts the bytes as scheduled (call sent() when they go).
  Clock::duration wait_before(Clock::time_point now, uint64_t bytes);
  // The piece size to send in at most `largest` bytes: about kBurst at the
  // rate while limited, so the queue at the bottleneck takes no big burst.
  size_t piece(size_t largest) const;

 private:
  void note_base(Clock::time_point now, double rtt_ms);

  struct Bucket {
    Clock::time_point start;
    double min_ms;
  };
  std::array<std::optional<Bucket>, kBaseBuckets> buckets_{};
  size_t newest_ = 0;
  std::optional<double> rate_;
  bool starting_ = false;  // ramping from kStartRate, no queue seen yet
  bool active_ = false;    // something was sent in the last sample's interval
  double step_ = kMinStep;
  uint64_t sent_since_ = 0;
  uint64_t buffered_ = 0;
  std::optional<Clock::time_point> first_sent_;
  std::optional<Clock::time_point> last_sample_;
  std::optional<Clock::time_point> last_cut_;
  std::optional<Clock::time_point> next_send_;
};

}  // namespace vxr::core::pace
