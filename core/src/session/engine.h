// The session engine: one task per viewer connection. It waits for the
// viewer's offer, checks its attestation, answers over a WebRTC peer
// connection with one H.264 track, then runs the session loop over its
// command queue and the data channels the viewer opens, and ends in a fixed
// order (summary, recording off, video stopped, desktop picture and display
// mode given back, held input released, connection closed).
//
// Threads: each session has one strand on the engine's executor. The session
// task, its control-channel reader, the clipboard watcher, the diagnostics
// and file-transfer tasks and the peer connection's observer (whose callbacks
// the stack posts to the strand it is given) all run on it, so the session's
// `Shared` and clipboard state are never touched by two threads at once.
// Blocking platform work goes to the engine's pool and resumes on the strand;
// the video pump's encoder thread and the capture sink reach the pump only
// through its control block.
#pragma once

#include "video/pump.h"
#include "runtime/asio.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "session/commands.h"
#include "session/shared.h"
#include "webrtc/webrtc.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vxr::core::session {

// How a session starts its video pump (VideoPump::start).
using PumpStarter = std::function<std::expected<pump::VideoPump, std::string>(
    platform::PlatformPtr, std::shared_ptr<pump::PumpCtl>, std::shared_ptr<pump::TrackSink>,
    encoder::Profile, runtime::Executor, pump::PumpOptions)>;

// What every session of the process uses. Shared by all sessions; outlives them.
struct Engine {
  std::shared_ptr<webrtc::Stack> stack;
  runtime::Executor executor;
  std::shared_ptr<runtime::BlockingPool> pool;
  std::shared_ptr<const runtime::Clock> clock = runtime::system_clock();
  pump::PumpOptions pump;
  PumpStarter start_pump = &pump::VideoPump::start;
  // Addresses ICE gathers on; empty: every interface.
  std::vector<std::string> local_addresses;
  // Private base folder of files received from viewers; empty: the default.
  std::filesystem::path receive_base;
};

// Starts one session task (never awaited from outside) and returns its
// command queue's sending end at once. The session ends only through its own
// loop: Denied, Updating or Close, or an early end before the answer.
CmdSender spawn(std::shared_ptr<const Engine> engine, SessionParams params);

// The spawn hook of the host task, bound to `engine`.
Spawner spawner(std::shared_ptr<const Engine> engine);

// The whole session, run on `strand`; an error text when the WebRTC stack
// failed while building or answering. `self` is a second sending end of `cmds`.
runtime::Task<std::expected<void, std::string>> run(std::shared_ptr<const Engine> engine,
                                                    runtime::Executor strand, SessionParams params,
                                                    SharedPtr shared, CmdReceiver cmds,
                                                    CmdSender self);

// Reads the control channel until it closes: every message goes through the
// gates and is carried out, the queued input injected one event at a time
// between reads; at the end whatever the viewer still held pressed is
// released and the input not yet injected dropped.
runtime::Task<void> read_control(SharedPtr shared, runtime::Receiver<webrtc::ChannelEvent> events,
                                 CmdSender cmds);

}  // namespace vxr::core::session
