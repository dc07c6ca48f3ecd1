#!/usr/bin/env bash
# Builds everything and runs every test, doing its own set-up on a fresh
# Debian 12 machine (scripts/setup.sh: the packages of .ci/packages.txt,
# Node.js, the page modules' npm packages), configure, build, ctest. Then
# the sanitizer stages (below), each in a build folder of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/setup.sh

# Runs a stage and says how long it took, so a slow run shows where.
stage() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  printf 'test.sh: %s took %d s\n' "$name" $((SECONDS - start))
}

stage set-up vxr_setup

build=${VXR_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVXR_WERROR="${VXR_WERROR:-OFF}" \
  -DVXR_SANITIZE="${VXR_SANITIZE:-}"
stage build cmake --build "$build"
stage tests ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"

# The sanitizer stages that follow, named in VXR_SANITIZER_STAGES (both unless
# told): "address" builds every test program of the core (its browser and X
# tests too, not the application's: Qt and WebEngine under AddressSanitizer
# cost more than the whole suite) under AddressSanitizer with UndefinedBehaviorSanitizer and runs
# them; "thread" does so for the session's scripted-stack tests and the
# clipboard state's under ThreadSanitizer (the engine and its clipboard state
# keep to one strand each; GStreamer is scripted away there). A build that is
# sanitized already has none. g++ 12 warns falsely about uninitialised values
# in sanitized code, so these builds do not fail on warnings (the first one
# does when VXR_WERROR is on).
stages=" ${VXR_SANITIZER_STAGES-address thread} "
[ -z "${VXR_SANITIZE:-}" ] || stages=""
sanitized() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVXR_WERROR=OFF -DVXR_SANITIZE="$2"
}

address_stage() {
  sanitized "$build-asan" address
  cmake --build "$build-asan" --target core/fs/all core/crypto/all core/all
  for dir in core/fs core/crypto core; do
    ctest --test-dir "$build-asan/$dir" --output-on-failure -j "$(nproc)"
  done
}
if [[ $stages == *" address "* ]]; then stage "the address stage" address_stage; fi

thread_stage() {
  local tsan_tests=(session_engine_test session_tick_test session_display_cmds_test session_input_test
    session_control_test clipsession_test clipsession_flows_test clipsession_recv_dir_test)
  sanitized "$build-tsan" thread
  cmake --build "$build-tsan" --target "${tsan_tests[@]}"
  ctest --test-dir "$build-tsan" --output-on-failure -j "$(nproc)" \
    -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
}
if [[ $stages == *" thread "* ]]; then stage "the thread stage" thread_stage; fi
