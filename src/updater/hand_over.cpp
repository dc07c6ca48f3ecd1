/*
 * Asks a running host to hand its sessions over, waits a limited time for its answer, then closes
 * the other windows and shuts the host down.
 */
#include "updater/hand_over.h"

#include "updater/wait.h"

namespace vxr::app::updater {

core::runtime::Task<void> prepare_for_update(std::shared_ptr<HandOverSite> site,
                                             std::shared_ptr<const core::runtime::Clock> clock,
                                             std::shared_ptr<std::atomic<bool>> abandoned) {
  if (auto host = site->host()) {
    auto ack = host->prepare_update((site->data_dir() / "update-grace.json").string());
    // Acknowledged, refused (the host had ended) or silent: the hand-over
    // goes on alike.
    auto waiting = detail::wait_until(ack, *clock, clock->now() + kHostAckLimit);
    co_await std::move(waiting);
  }
  if (abandoned->load()) co_return;
  site->close_all_but_main();
  if (abandoned->load()) co_return;
  // The host is looked up again because it may have ended or changed during the wait; without one,
  // nothing is sent.
  if (auto host = site->take_host()) host->send(core::host::cmd::Shutdown{});
}

}  // namespace vxr::app::updater
