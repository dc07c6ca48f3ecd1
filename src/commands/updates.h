// The updater inside the application: its one state object, the services
// of the application that the update job uses, and the commands
// update_status, set_update_notice, update_check_now, prepare_update,
// about_info and release_notes.
#pragma once

#include "app/app.h"
#include "bridge/dispatch.h"
#include "updater/updater.h"

namespace vxr::app {

// Makes the updater state, wires the commands into `table` and the
// signalling server's version announcement into `app`. During assembly.
updater::UpdatesPtr wire_updates(const AppHandle& app, CommandTable& table);

// Starts the update loop as a task of its own; it never ends.
void start_update_loop(const AppHandle& app, const updater::UpdatesPtr& updates);

}  // namespace vxr::app
