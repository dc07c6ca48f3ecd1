// The updater inside the application: its one state object, the services
// of the application that the update job uses, and the commands
// update_status, set_update_notice, update_check_now, prepare_update,
// about_info and release_notes.
#pragma once

#include "app/app.h"
#include "bridge/dispatch.h"
#include "updater/updater.h"

#include <mutex>
#include <optional>

namespace vxr::app {

// The update passes the signalling server's announcement asks for, served
// by the updater once wire_updates has made it; a pass asked before that is
// dropped (no host has started then, so none can be asked).
class AnnouncedPasses final : public UpdatePasses {
 public:
  void start_pass() override;
  void serve(updater::UpdatesPtr updates, core::runtime::Executor executor);

 private:
  std::mutex mutex_;
  updater::UpdatesPtr updates_;
  std::optional<core::runtime::Executor> executor_;
};

// Makes the updater state, wires the commands into `table` and the
// signalling server's version announcement into `passes` (the port `app`
// was given). During assembly.
updater::UpdatesPtr wire_updates(const AppHandle& app, CommandTable& table, AnnouncedPasses& passes);

// Starts the update loop as a task of its own; it never ends.
void start_update_loop(const AppHandle& app, const updater::UpdatesPtr& updates);

}  // namespace vxr::app
