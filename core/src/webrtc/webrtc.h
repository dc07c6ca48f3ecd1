// The WebRTC adapter: everything the session engine needs of a peer
// connection, behind small interfaces, so that the session logic is plain C++
// and runs against a fake in tests. The real implementation (webrtc/gst_*.cpp)
// is GStreamer's webrtcbin; no GStreamer type appears here.
//
// Shape of one session's connection: the viewer offers (one video m-section
// it receives, plus data channels it creates), the host answers with exactly
// one H.264 track that it sends. Candidates trickle both ways.
//
// Threads: a PeerTransport belongs to its owner's executor. Every call into
// the observer is posted to a strand of that executor, in the order the
// stack produced the events, and never runs inside a GStreamer thread.
// Data-channel messages are queued (DataChannel::take_events) from the moment
// the stack announces the channel, so the first message is never lost.
// VideoSink::push may be called from any one thread (the encoder's writer).
#pragma once

#include "proto/shared_with_pages.h"
#include "webrtc/access_unit.h"
#include "runtime/asio.h"
#include "runtime/clock.h"
#include "runtime/queue.h"
#include "runtime/waker.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vxr::core::webrtc {

// ---- values -----------------------------------------------------------------

// One entry of RTCIceServer form, as the host builds it from the registration.
struct IceServer {
  std::vector<std::string> urls;  // "stun:h:p", "turn:h:p?transport=udp", "turns:h:p"
  std::string username;
  std::string credential;
};

struct IceCandidate {
  std::string candidate;  // "candidate:..." line, no "a=" prefix
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view state_name(ConnectionState state);

// The single outgoing video stream: the payload type and fmtp text the viewer
// offered (see codec.h) and the SSRC we chose.
struct VideoSetup {
  uint8_t payload_type = 102;
  std::string fmtp;
  uint32_t ssrc = 0;
};

struct Config {
  std::vector<IceServer> ice_servers;
  bool relay_only = false;
  // Local addresses ICE may gather on; empty means every interface. Tests
  // pass "127.0.0.1" (the stack skips loopback unless it is named here).
  std::vector<std::string> local_addresses;
  VideoSetup video;
  // A connected peer that sends neither RTCP nor data-channel messages for
  // this long is reported as Failed (the stack has no consent freshness).
  std::chrono::nanoseconds silence_limit = std::chrono::seconds(30);
  std::shared_ptr<const runtime::Clock> clock = runtime::system_clock();
};

struct Error {
  enum class Kind {
    Unavailable,  // the stack or one of its elements is missing (install the packages)
    BadInput,     // the peer's SDP or candidate could not be read
    Negotiation,  // the stack refused the description
    Closed,       // the connection was closed meanwhile
  };
  Kind kind = Kind::Negotiation;
  std::string text;
};

// Largest data-channel message this stack sends or receives in one piece.
using proto::kMaxChannelMessage;

enum class SendError {
  TooLarge,  // above kMaxChannelMessage: nothing was sent
  NotOpen,   // the channel is not open (yet or any more)
  Failed,    // the stack refused it
};
std::string_view send_error_text(SendError e);

// ---- statistics ---------------------------------------------------------------

// The entries of one statistics report that the session reads, each list in
// report order. Times are seconds, as the stack reports them.
struct CandidateStats {
  std::string id;
  std::string type;            // "host", "srflx", "prflx", "relay"
  std::string protocol;        // "udp", "tcp"
  std::string relay_protocol;  // lower case: "unspecified", "udp", "tcp", "tls"
  std::string address;
  uint32_t port = 0;
  std::string url;      // for a local relay candidate: the relay server's address
  uint32_t priority = 0;
};
struct CandidatePairStats {
  std::string id;
  std::string local_candidate_id;
  std::string remote_candidate_id;
  bool nominated = false;  // this stack never reports it
};
struct TransportStats {
  std::string id;
  std::string selected_candidate_pair_id;
  std::string dtls_cipher;  // empty: this stack does not report ciphers
  std::string srtp_cipher;
  std::string tls_version;
};
struct OutboundRtpStats {
  uint32_t ssrc = 0;
  uint64_t packets_sent = 0;
  uint64_t bytes_sent = 0;
  uint64_t nack_count = 0;
  uint64_t pli_count = 0;
  uint64_t fir_count = 0;
};
// The viewer's receiver reports on one stream.
struct RemoteInboundRtpStats {
  uint32_t ssrc = 0;
  std::optional<double> round_trip_time;  // seconds
  std::optional<double> fraction_lost;    // 0..1
  int64_t packets_lost = 0;
  double jitter = 0;
  // The extended highest sequence number the report covers: with
  // packets_lost, what two reports tell of the packets lost between them.
  std::optional<uint64_t> highest_seq;
};
struct StatsReport {
  // Local and remote candidates together, told apart only by the pair's ids:
  // this stack labels the two kinds the wrong way round.
  std::vector<CandidateStats> candidates;
  std::vector<CandidatePairStats> pairs;
  std::vector<TransportStats> transports;
  std::vector<OutboundRtpStats> outbound;  // media and retransmission streams
  std::vector<RemoteInboundRtpStats> remote_inbound;

  const CandidateStats* candidate(std::string_view id) const;
  const CandidatePairStats* pair(std::string_view id) const;
};

// ---- data channels ----------------------------------------------------------

struct TextMessage {
  std::string text;
};
struct BinaryMessage {
  std::vector<uint8_t> bytes;
};
struct ChannelClosed {};
using ChannelEvent = std::variant<TextMessage, BinaryMessage, ChannelClosed>;

// A channel the viewer opened. Thread contract: any method from any thread.
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual const std::string& label() const = 0;
  // Messages in arrival order, then one ChannelClosed. The first call hands
  // the queue over; later calls return an empty receiver.
  virtual runtime::Receiver<ChannelEvent> take_events() = 0;
  // A failed send is logged at debug level by the caller; TooLarge sends nothing.
  virtual std::expected<void, SendError> send_text(std::string_view text) = 0;
  virtual std::expected<void, SendError> send_binary(std::span<const uint8_t> bytes) = 0;
  virtual void close() = 0;

  // Flow control. Bytes handed to send_text/send_binary that the stack still
  // holds (not yet passed on to the transport).
  virtual uint64_t buffered_amount() const = 0;
  // The low-water signal: `waker` is notified each time the buffered amount
  // falls to `level` or below, and when the channel closes, for as long as
  // the returned handle lives. Notified from a stack thread (the waiter
  // resumes on its own executor); a waiter reads the amount again, and makes
  // the watch before its first read so that no fall is missed.
  virtual std::shared_ptr<void> watch_buffered(uint64_t level, runtime::WakerPtr waker) = 0;
  // Closing or closed: what the channel still holds will never leave.
  virtual bool ended() const = 0;
};

// ---- video --------------------------------------------------------------------

class VideoSink {
 public:
  virtual ~VideoSink() = default;
  // Copies the unit into the stack; false once the connection is closed.
  // Units arrive with strictly increasing pts (AccessUnit).
  virtual bool push(const AccessUnit& unit) = 0;
};

// ---- the peer connection -------------------------------------------------------------

// What the connection reports; every call runs on the owner's strand.
class PeerObserver {
 public:
  virtual ~PeerObserver() = default;
  virtual void on_data_channel(std::shared_ptr<DataChannel> channel) = 0;
  virtual void on_ice_candidate(IceCandidate candidate) = 0;
  virtual void on_connection_state(ConnectionState state) = 0;
  // The viewer asked for a keyframe (picture loss or full intra request).
  virtual void on_keyframe_request() = 0;
};

// Thread contract: answer, add_remote_candidate, stats and close are called
// from the owner's executor, one at a time; video() from anywhere.
class PeerTransport {
 public:
  virtual ~PeerTransport() = default;
  // Applies the viewer's offer, applies the candidates that arrived before it,
  // creates the answer (the offer's fmtp text for our payload type, our SSRC),
  // sets it as the local description and returns its exact text.
  virtual runtime::Task<std::expected<std::string, Error>> answer(std::string offer_sdp) = 0;
  // Before the offer has been applied the candidate is held and applied
  // afterwards in arrival order; an unreadable one is refused.
  virtual std::expected<void, Error> add_remote_candidate(const IceCandidate& candidate) = 0;
  virtual VideoSink& video() = 0;
  // An empty report when the connection is closed.
  virtual runtime::Task<StatsReport> stats() = 0;
  // When the viewer was last heard from (RTCP or a data-channel message), on
  // the config's clock; none when the stack does not tell.
  virtual std::optional<runtime::Clock::time_point> last_inbound() const { return std::nullopt; }
  // The rate the session plans to send at, bits per second; retransmissions
  // are held to a share of it. Until the first call they are not held.
  virtual void set_send_rate(uint32_t /*bits_per_second*/) {}
  // Stops media and channels; the observer hears nothing afterwards. Idempotent.
  virtual void close() = 0;
};

// The process's WebRTC stack. Created once by the host (it initialises
// GStreamer) and passed to whoever builds connections.
class Stack {
 public:
  virtual ~Stack() = default;
  // Unavailable when GStreamer or one of the needed elements is missing.
  static std::expected<std::shared_ptr<Stack>, Error> create();

  virtual std::expected<std::shared_ptr<PeerTransport>, Error> create_peer(
      Config config, runtime::Executor executor, std::shared_ptr<PeerObserver> observer) = 0;
};

}  // namespace vxr::core::webrtc
