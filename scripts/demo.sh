#!/usr/bin/env bash
# A whole session on one machine: the loopback signalling server, a host and
# a viewer instance with their own VXR_DATA_DIR, the viewer connecting to the
# host through VXR_DEMO_CONNECT with the host's unattended password. Without
# DISPLAY each instance gets its own Xvfb with Openbox (the host's desktop
# painted blue); with DISPLAY both run there. Once the viewer is in it prints
# the screenshots it took (the host's screen with its session window, the
# viewer's screen, the viewer window), then keeps running until Ctrl-C.
#
#   VXR_BUILD_DIR     the build folder (default build; built when needed)
#   VXR_DEMO_SHOTS    where the screenshots go (default a new folder in /tmp)
#   VXR_DEMO_SECONDS  how long to keep running after the screenshots
#                     (default until Ctrl-C; 0 ends at once)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VXR_BUILD_DIR:-build}
work=$(mktemp -d /tmp/vxr-demo-XXXXXX)
shots=${VXR_DEMO_SHOTS:-$work/shots}
mkdir -p "$shots"
password="demo-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"

say() { printf 'demo: %s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

pids=()
cleanup() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# ---- build ----
# The same set-up as scripts/run.sh and scripts/test.sh (packages, Node.js,
# npm modules), then the three programs the demo runs (a no-op when current).
. scripts/setup.sh
vxr_setup || fail "set-up failed"
app=$build/vexlin-remote
server_bin=$build/tests/vxr-test-signal-server
hasher=$build/core/crypto/crypto_peer
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2 \
  || fail "could not configure $build"
cmake --build "$build" --target vexlin_remote vxr_test_signal_server crypto_peer >&2 \
  || fail "the build failed (run: cmake --build $build --target vexlin_remote)"

# ---- displays ----
# Starts an Xvfb with Openbox and sets `display` to it. Not in a $(...)
# subshell: the processes must land in this shell's pids to be ended.
start_xvfb() {
  local name=$1 file="$work/$1.display"
  Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp -noreset 3>"$file" >/dev/null 2>&1 &
  pids+=($!)
  wait_for 10 test -s "$file" || fail "Xvfb for the $name did not start"
  display=":$(tr -d '\n' <"$file")"
  DISPLAY=$display openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
}
own_displays=0
if [ -z "${DISPLAY:-}" ]; then
  own_displays=1
  start_xvfb host
  host_display=$display
  start_xvfb viewer
  viewer_display=$display
  # A desktop colour of its own, so the host's picture is easy to tell.
  DISPLAY=$host_display xsetroot -solid '#2f6fb0' || true
  say "host on $host_display, viewer on $viewer_display (Xvfb)"
else
  host_display=$DISPLAY
  viewer_display=$DISPLAY
  say "both instances on $DISPLAY"
fi

# ---- signalling server ----
# It runs while its input stays open: a FIFO held open by this shell.
mkfifo "$work/server.in"
exec 4<>"$work/server.in"
"$server_bin" <&4 >"$work/server.out" 2>/dev/null &
pids+=($!)
wait_for 10 grep -q 'listening' "$work/server.out" || fail "the signalling server did not start"
signal_url="$(sed -n 's/.*listening \([^ ]*\).*/\1/p' "$work/server.out" | head -1)/ws"
say "signalling server $signal_url"

# ---- the two instances ----
hash=$(printf '{"op":"hash","password":"%s"}\n' "$password" | "$hasher" | sed -n 's/.*"stored":"\([^"]*\)".*/\1/p')
[ -n "$hash" ] || fail "could not hash the demo password"

instance_config() { # name, password hash or null
  printf '{"device_id":null,"device_key":"%s","name":"%s","signal_url":"%s","unattended_password_hash":%s}\n' \
    "$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')" "$1" "$signal_url" "$2"
}
mkdir -p "$work/host" "$work/viewer"
instance_config "Demo host" "\"$hash\"" >"$work/host/config.json"
instance_config "Demo viewer" null >"$work/viewer/config.json"

run_instance() { # name display data [env...]
  local name=$1 display=$2 data=$3
  shift 3
  env DISPLAY="$display" VXR_DATA_DIR="$data" VXR_LOG=debug \
    QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}" \
    ${QTWEBENGINE_DISABLE_SANDBOX:+QTWEBENGINE_DISABLE_SANDBOX=$QTWEBENGINE_DISABLE_SANDBOX} \
    "$@" "$app" >"$work/$name.out" 2>&1 &
  pids+=($!)
}
# Qt WebEngine's sandbox does not run as root.
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1

run_instance host "$host_display" "$work/host"
host_id() { sed -n 's/.*"device_id": *"\([0-9]*\)".*/\1/p' "$work/host/config.json"; }
has_id() { [ -n "$(host_id)" ]; }
wait_for 60 has_id || fail "the host got no ID (see $work/host.out, $work/host/logs/vxr.log)"
say "host ID $(host_id)"

run_instance viewer "$viewer_display" "$work/viewer" VXR_DEMO_CONNECT="$(host_id):$password"
viewer_log=$work/viewer/logs/vxr.log
wait_for 90 grep -qs 'auth_ok:' "$viewer_log" || fail "the viewer was not let in (see $viewer_log, $work/host/logs/vxr.log)"
say "the viewer is connected"
sleep 4 # the first frames

# ---- screenshots ----
# The X window whose title matches $2 on display $1.
window_of() {
  DISPLAY=$1 xwininfo -root -tree | grep -E "^ +0x[0-9a-f]+ \"$2\"" | head -1 | awk '{print $1}'
}
shot() { # display file [window]
  if [ -n "${3:-}" ]; then
    DISPLAY=$1 xwd -silent -id "$3" | xwdtopnm 2>/dev/null | pnmtopng >"$2"
  else
    DISPLAY=$1 xwd -silent -root | xwdtopnm 2>/dev/null | pnmtopng >"$2"
  fi
  say "screenshot $(basename "$2" .png): $2"
}
shot "$host_display" "$shots/host-screen.png"
session=$(window_of "$host_display" "(Incoming connection|Active session) - Orvane")
[ -z "$session" ] || shot "$host_display" "$shots/session-window.png" "$session"
viewer=$(window_of "$viewer_display" "[0-9]{3} [0-9]{3} [0-9]{3} - Orvane")
[ -n "$viewer" ] || fail "no viewer window on $viewer_display"
[ "$own_displays" -eq 0 ] || shot "$viewer_display" "$shots/viewer-screen.png"
shot "$viewer_display" "$shots/viewer-window.png" "$viewer"
say "logs: $work/host/logs/vxr.log, $viewer_log"

if [ -n "${VXR_DEMO_SECONDS:-}" ]; then
  sleep "$VXR_DEMO_SECONDS"
else
  say "running; Ctrl-C ends the demo"
  while sleep 3600; do :; done
fi
