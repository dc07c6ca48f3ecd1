// The stack: GStreamer's start and the elements it must have, a warm-up of
// the first peer's costs, and the wait for closed peers' teardowns at its end.
#include "webrtc/impl/gst_peer.h"

#include <pthread.h>

#include <thread>

namespace vxr::core::webrtc::impl {

GRef<GstElement> make_element(const char* factory) {
  return GRef<GstElement>::adopt(gst_element_factory_make(factory, nullptr));
}

namespace {

class GstStack final : public Stack {
 public:
  // The first peer of a process would pay for loading the WebRTC plugins and
  // for the DTLS certificate that GStreamer makes once per process (a fresh
  // RSA key: 150-250 ms here) before it could answer; both happen here, off
  // the first session's way.
  GstStack() {
    try {
      warm_ = std::thread([] {
        pthread_setname_np(pthread_self(), "vxr-gst-warm");
        for (const char* name : {"webrtcbin", "dtlsdec", "dtlssrtpenc"}) (void)make_element(name);
      });
    } catch (const std::system_error&) {
      // No thread: the first peer pays.
    }
  }
  ~GstStack() override {
    teardowns_->wait(std::chrono::seconds(10));
    if (warm_.joinable()) warm_.join();
  }
  GstStack(const GstStack&) = delete;
  GstStack& operator=(const GstStack&) = delete;

  std::expected<std::shared_ptr<PeerTransport>, Error> create_peer(
      Config config, runtime::Executor executor, std::shared_ptr<PeerObserver> observer) override {
    auto clock = config.clock ? config.clock : runtime::system_clock();
    auto core = std::make_shared<PeerCore>(std::move(executor), std::move(observer), std::move(clock));
    auto peer = std::make_shared<GstPeer>(std::move(config), core, teardowns_);
    if (auto built = peer->build(); !built) {
      peer->close();
      return std::unexpected(built.error());
    }
    return peer;
  }

 private:
  std::shared_ptr<Teardowns> teardowns_ = std::make_shared<Teardowns>();
  std::thread warm_;
};

}  // namespace
}  // namespace vxr::core::webrtc::impl

namespace vxr::core::webrtc {

std::expected<std::shared_ptr<Stack>, Error> Stack::create() {
  GError* raw = nullptr;
  if (!gst_init_check(nullptr, nullptr, &raw)) {
    impl::GErrorPtr err(raw);
    return std::unexpected(Error{Error::Kind::Unavailable, std::string("GStreamer: ") + (err ? err->message : "?")});
  }
  std::string missing;
  for (const char* name : {"appsrc", "h264parse", "rtph264pay", "webrtcbin", "nicesrc", "nicesink", "dtlssrtpenc",
                           "srtpenc", "sctpenc", "rtpbin"}) {
    auto factory = impl::GRef<GstElementFactory>::adopt(gst_element_factory_find(name));
    if (!factory) missing += std::string(missing.empty() ? "" : ", ") + name;
  }
  if (!missing.empty())
    return std::unexpected(Error{Error::Kind::Unavailable, "brak elementow GStreamera: " + missing});
  return std::make_shared<impl::GstStack>();
}

}  // namespace vxr::core::webrtc