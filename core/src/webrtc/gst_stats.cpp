// webrtcbin's get-stats: the peer's request, and its reply (one GstStructure
// per entry) into StatsReport.
#include "webrtc/impl/gst_peer.h"
#include "webrtc/ice_servers.h"

#include <algorithm>
#include <cctype>

namespace vxr::core::webrtc::impl {
namespace {

// A text field, whether the stack wrote it as a string or an enum.
std::string text(const GstStructure* s, const char* field) {
  const GValue* v = gst_structure_get_value(s, field);
  if (!v) return {};
  if (G_VALUE_HOLDS_STRING(v)) {
    const char* t = g_value_get_string(v);
    return t ? t : "";
  }
  if (G_VALUE_HOLDS_ENUM(v)) {
    auto* klass = static_cast<GEnumClass*>(g_type_class_ref(G_VALUE_TYPE(v)));
    GEnumValue* ev = g_enum_get_value(klass, g_value_get_enum(v));
    std::string out = ev ? ev->value_nick : "";
    g_type_class_unref(klass);
    return out;
  }
  return {};
}

std::optional<double> number(const GstStructure* s, const char* field) {
  const GValue* v = gst_structure_get_value(s, field);
  if (!v) return std::nullopt;
  switch (G_VALUE_TYPE(v)) {
    case G_TYPE_INT: return g_value_get_int(v);
    case G_TYPE_UINT: return g_value_get_uint(v);
    case G_TYPE_INT64: return static_cast<double>(g_value_get_int64(v));
    case G_TYPE_UINT64: return static_cast<double>(g_value_get_uint64(v));
    case G_TYPE_DOUBLE: return g_value_get_double(v);
    case G_TYPE_FLOAT: return g_value_get_float(v);
    default: return std::nullopt;
  }
}

uint64_t count(const GstStructure* s, const char* field) {
  auto n = number(s, field);
  return n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
}

std::string lower(std::string t) {
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t;
}

bool named_relay_protocol(const std::string& p) { return p == "udp" || p == "tcp" || p == "tls"; }

CandidateStats candidate(const GstStructure* s) {
  CandidateStats c;
  c.id = text(s, "id");
  c.type = text(s, "candidate-type");
  c.protocol = text(s, "protocol");
  c.relay_protocol = lower(text(s, "relay-protocol"));
  if (c.relay_protocol.empty()) c.relay_protocol = "unspecified";
  c.address = text(s, "address");
  c.port = static_cast<uint32_t>(count(s, "port"));
  c.url = text(s, "url");
  c.priority = static_cast<uint32_t>(count(s, "priority"));
  return c;
}

// The receiver report's extended highest sequence number, which this stack
// keeps only in the RTP source's own statistics inside the entry.
std::optional<uint64_t> highest_seq(const GstStructure* s) {
  const GValue* v = gst_structure_get_value(s, "gst-rtpsource-stats");
  if (!v || !G_VALUE_HOLDS(v, GST_TYPE_STRUCTURE)) return std::nullopt;
  const GstStructure* source = gst_value_get_structure(v);
  gboolean have_rb = FALSE;
  guint seq = 0;
  if (!gst_structure_get_boolean(source, "have-rb", &have_rb) || !have_rb ||
      !gst_structure_get_uint(source, "rb-exthighestseq", &seq))
    return std::nullopt;
  return seq;
}

void add_entry(StatsReport& r, const GstStructure* s) {
  GstWebRTCStatsType type;
  if (!gst_structure_get_enum(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, reinterpret_cast<gint*>(&type))) return;
  switch (type) {
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE:
      r.candidates.push_back(candidate(s));
      break;
    case GST_WEBRTC_STATS_CANDIDATE_PAIR: {
      CandidatePairStats p;
      p.id = text(s, "id");
      p.local_candidate_id = text(s, "local-candidate-id");
      p.remote_candidate_id = text(s, "remote-candidate-id");
      gboolean nominated = FALSE;
      p.nominated = gst_structure_get_boolean(s, "nominated", &nominated) && nominated;
      r.pairs.push_back(std::move(p));
      break;
    }
    case GST_WEBRTC_STATS_TRANSPORT: {
      TransportStats t;
      t.id = text(s, "id");
      t.selected_candidate_pair_id = text(s, "selected-candidate-pair-id");
      t.dtls_cipher = text(s, "dtls-cipher");
      t.srtp_cipher = text(s, "srtp-cipher");
      t.tls_version = text(s, "tls-version");
      r.transports.push_back(std::move(t));
      break;
    }
    case GST_WEBRTC_STATS_OUTBOUND_RTP: {
      OutboundRtpStats o;
      o.ssrc = static_cast<uint32_t>(count(s, "ssrc"));
      o.packets_sent = count(s, "packets-sent");
      o.bytes_sent = count(s, "bytes-sent");
      o.nack_count = count(s, "nack-count");
      o.pli_count = count(s, "pli-count");
      o.fir_count = count(s, "fir-count");
      r.outbound.push_back(o);
      break;
    }
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP: {
      RemoteInboundRtpStats in;
      in.ssrc = static_cast<uint32_t>(count(s, "ssrc"));
      in.round_trip_time = number(s, "round-trip-time");
      in.fraction_lost = number(s, "fraction-lost");
      in.packets_lost = static_cast<int64_t>(number(s, "packets-lost").value_or(0));
      in.jitter = number(s, "jitter").value_or(0);
      in.highest_seq = highest_seq(s);
      r.remote_inbound.push_back(in);
      break;
    }
    default:
      break;
  }
}

}  // namespace

StatsReport parse_stats(const GstStructure* reply, const std::vector<std::string>& turn_uris) {
  StatsReport report;
  if (!reply) return report;
  int n = gst_structure_n_fields(reply);
  for (int i = 0; i < n; ++i) {
    const GValue* v = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
    if (v && G_VALUE_HOLDS(v, GST_TYPE_STRUCTURE)) add_entry(report, gst_value_get_structure(v));
  }
  // Which candidates are this end's only the pairs tell: the stack files the
  // local candidate of a pair under the remote entry type and the other way
  // round.
  for (const auto& pair : report.pairs) {
    for (auto& c : report.candidates) {
      if (c.id == pair.local_candidate_id && c.type == "relay" && !named_relay_protocol(c.relay_protocol))
        c.relay_protocol = relay_protocol_of(c.priority, c.url, turn_uris);
    }
  }
  return report;
}

runtime::Task<StatsReport> GstPeer::stats() {
  auto self = shared_from_this();
  if (closed_) co_return StatsReport{};
  auto reply = co_await run_promise("get-stats", "get-stats", nullptr);
  if (!reply || !*reply) co_return StatsReport{};
  const std::vector<std::string> turn = gst_ice_servers(config_.ice_servers).turn;
  co_return parse_stats(reply->get(), turn);
}

}  // namespace vxr::core::webrtc::impl
