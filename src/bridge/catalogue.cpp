/*
 * Holds the fixed table of page commands and looks rows up by name. The table is built at compile
 * time and never changes, so both functions can be called from any thread without locking, even
 * during static initialisation. `command_catalogue` gives the whole list for code that walks it,
 * `find_command` a single row. Neither one enforces anything: the rights and the run mode are data
 * for the caller to act on.
 */
#include "bridge/catalogue.h"

#include <algorithm>
#include <array>

namespace vxr::app {

namespace {

// The size must be raised or lowered together with the rows. One row too many does not compile,
// but one too few does: the spare place becomes a row with an empty name, and `find_command("")`
// would then find it. Window rights are combined as bits, so `kMain | kViewer` is 1 | 2 = 3, and
// all three windows give 7. `kNoWindow` is 0, so testing such a row against a window's bit fails
// for every window. The rows are not in name order and nothing here relies on their order.
constexpr std::array<CommandSpec, 58> kCatalogue = {{
    {"get_status", Run::Call, kMain, Domain::Shell, true},
    {"get_session", Run::Call, kAccept, Domain::Shell, true},
    {"accept", Run::Call, kAccept, Domain::Session, true},
    {"reject", Run::Call, kAccept, Domain::Session, true},
    {"end", Run::Call, kAccept, Domain::Session, true},
    {"set_permission", Run::Call, kAccept, Domain::Session, false},
    {"disable_input_guard", Run::Call, kAccept, Domain::Session, false},
    {"cancel_transfer", Run::Call, kAccept, Domain::Session, false},
    {"answer_file_request", Run::Call, kAccept, Domain::Session, false},
    {"send_chat", Run::Call, kAccept, Domain::Session, true},
    {"mock_incoming", Run::Call, kMain, Domain::Shell, true},
    {"debug_log", Run::Call, kMain | kViewer | kAccept, Domain::Shell, true},
    {"active_sessions", Run::Call, kNoWindow, Domain::Shell, false},
    {"notify_sessions", Run::Call, kNoWindow, Domain::Shell, false},
    {"get_config", Run::Call, kMain | kAccept, Domain::Settings, true},
    {"set_config", Run::Call, kMain, Domain::Settings, true},
    {"set_password", Run::Call, kMain, Domain::Settings, true},
    {"set_autostart", Run::Call, kMain, Domain::Settings, false},
    {"secret_get", Run::Call, kMain | kViewer, Domain::Secrets, true},
    {"secret_set", Run::Call, kMain | kViewer, Domain::Secrets, true},
    {"secret_del", Run::Call, kMain | kViewer, Domain::Secrets, true},
    {"os_permissions", Run::Call, kMain, Domain::Settings, true},
    {"open_os_settings", Run::Call, kMain, Domain::Settings, false},
    {"open_logs", Run::Call, kMain, Domain::Settings, false},
    {"open_page", Run::Call, kMain, Domain::Settings, false},
    {"viewer_identity", Run::Call, kMain | kViewer, Domain::Viewer, true},
    {"viewer_pub", Run::Call, kViewer, Domain::Viewer, false},
    {"open_viewer", Run::Call, kMain, Domain::Viewer, true},
    {"take_viewer_password", Run::Call, kViewer, Domain::Viewer, true},
    {"take_viewer_message", Run::Call, kViewer, Domain::Viewer, true},
    {"sign_offer", Run::Call, kViewer, Domain::Viewer, false},
    {"host_verify", Run::Call, kViewer, Domain::Viewer, false},
    {"host_repin", Run::Call, kViewer, Domain::Viewer, false},
    {"alias_check", Run::Call, kViewer, Domain::Viewer, false},
    {"alias_pin", Run::Call, kViewer, Domain::Viewer, false},
    {"pake_respond", Run::Task, kViewer, Domain::Viewer, false},
    {"pake_confirmed", Run::Call, kViewer, Domain::Viewer, false},
    {"clip_read", Run::Call, kViewer, Domain::Viewer, true},
    {"clip_write", Run::Call, kMain | kViewer, Domain::Viewer, true},
    {"clipx_files", Run::Task, kViewer, Domain::Viewer, false},
    {"clipx_read", Run::Call, kViewer, Domain::Viewer, false},
    {"clipx_read_sha", Run::Call, kViewer, Domain::Viewer, false},
    {"clipx_image_get", Run::Task, kViewer, Domain::Viewer, false},
    {"clipx_image_set", Run::Task, kViewer, Domain::Viewer, false},
    {"clipx_recv_begin", Run::Call, kViewer, Domain::Viewer, false},
    {"clipx_recv_chunk", Run::Call, kViewer, Domain::Viewer, false},
    {"clipx_recv_file_end", Run::Call, kViewer, Domain::Viewer, false},
    {"clipx_recv_done", Run::Task, kViewer, Domain::Viewer, false},
    {"clipx_recv_cancel", Run::Call, kViewer, Domain::Viewer, false},
    {"clipx_reveal", Run::Call, kViewer, Domain::Viewer, false},
    {"clipx_demo", Run::Call, kViewer, Domain::Viewer, false},
    {"demo_retry", Run::Call, kViewer, Domain::Viewer, false},
    {"about_info", Run::Task, kMain, Domain::Updates, false},
    {"update_check_now", Run::Task, kMain | kViewer, Domain::Updates, false},
    {"update_status", Run::Call, kMain, Domain::Updates, false},
    {"release_notes", Run::Task, kMain, Domain::Updates, false},
    {"set_update_notice", Run::Call, kMain, Domain::Updates, false},
    {"prepare_update", Run::Task, kNoWindow, Domain::Updates, false},
}};

}  // namespace

// The span views static storage, so it and pointers into it stay valid for the whole run.
std::span<const CommandSpec> command_catalogue() { return kCatalogue; }

// Compares the whole name with exact case, going through the rows from the top, so if a name were
// listed twice the first row would win. A row being found says nothing about permission: the
// caller still has to compare `windows` with the window that asks.
const CommandSpec* find_command(std::string_view name) {
  auto it = std::find_if(kCatalogue.begin(), kCatalogue.end(),
                         [&](const CommandSpec& c) { return c.name == name; });
  // The pointer leads into the table itself, so the caller must not free it, and two lookups of
  // one name give the same address.
  return it == kCatalogue.end() ? nullptr : &*it;
}

}  // namespace vxr::app
