// The updater inside the application: its one state object, the services
// of the application that the update job uses, and the commands
// update_status, set_update_notice, update_check_now, prepare_update,
// about_info and release_notes.
#pragma once

#include "app/app.h"
#include "bridge/dispatch.h"
#include "updater/updater.h"

#include <functional>
#include <memory>

namespace vxr::app {

// The updater of the application, made before the application: its state,
// the port through which the signalling server's version announcement asks
// for passes, and `attach`, which gives the application's services (its
// windows, state, host and exit) their application once it is made. The
// updater runs nothing of its own before the update loop starts, and the
// host whose announcement asks for a pass starts after that.
struct AppUpdater {
  updater::UpdatesPtr updates;
  std::shared_ptr<UpdatePasses> passes;
  std::function<void(const AppHandle&)> attach;
};

// `pool` outlives the updater (the runtime's).
AppUpdater make_app_updater(core::runtime::Executor executor, core::runtime::BlockingPool& pool,
                            std::shared_ptr<const core::runtime::Clock> clock);

// Wires the update commands into `table`. During assembly.
void register_update_commands(CommandTable& table, const updater::UpdatesPtr& updates);

// Starts the update loop as a task of its own; it never ends.
void start_update_loop(const AppHandle& app, const updater::UpdatesPtr& updates);

}  // namespace vxr::app
