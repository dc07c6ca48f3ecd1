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

# A compiler cache outside the clone where ccache is installed (it is among
# the packages): a second run on the same machine compiles only what changed,
# wherever the clone is.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi

build=${VXR_BUILD_DIR:-build}
build_start=$SECONDS
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVXR_WERROR="${VXR_WERROR:-OFF}" \
  -DVXR_SANITIZE="${VXR_SANITIZE:-}" "${launcher[@]}"
stage build cmake --build "$build"
tests_start=$SECONDS
stage tests ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"

# The sanitizer stages that follow, named in VXR_SANITIZER_STAGES (both unless
# told): "thread" builds the session's scripted-stack tests and the clipboard
# state's under ThreadSanitizer and runs them (the engine and its clipboard
# state keep to one strand each; GStreamer is scripted away there); "address"
# builds the core's test programs (its browser and X tests too, not the
# application's: Qt and WebEngine under AddressSanitizer cost more than the
# whole suite) under AddressSanitizer with UndefinedBehaviorSanitizer and runs
# them. A build that is sanitized already has none. g++ 12 warns falsely about
# uninitialised values in sanitized code, so these builds do not fail on
# warnings (the first one does when VXR_WERROR is on).
#
# VXR_DEADLINE (seconds since the epoch; .ci/run sets it) is when the whole run
# must be over. Without it every stage runs whole. With it, the address stage
# takes its programs group by group (fs and crypto, the core's unit programs,
# its integration programs) and leaves out, with a line saying which and why,
# a group this machine could not finish in time, judged by how long this
# machine took for the first build: a small machine still runs every test
# once, plain, and as much of the sanitized run as fits.
stages=" ${VXR_SANITIZER_STAGES-address thread} "
[ -z "${VXR_SANITIZE:-}" ] || stages=""
build_seconds=$((tests_start - build_start))
sanitized() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVXR_WERROR=OFF -DVXR_SANITIZE="$2" "${launcher[@]}"
}
seconds_left() {
  if [ -z "${VXR_DEADLINE:-}" ]; then echo 999999; else echo $((VXR_DEADLINE - $(date +%s))); fi
}
# fits <name> <estimated seconds>: whether a part of a stage fits before the
# deadline; says so when it does not.
fits() {
  local left
  left=$(seconds_left)
  ((left >= $2)) && return 0
  printf 'test.sh: %s left out: this machine would need about %d s, %d s are left\n' "$1" "$2" "$left"
  return 1
}
# The test programs of a folder of a configured build (<build> <folder>),
# with or without the integration label, from CTest's own list: a test is
# named as its program, or as program.Case for a case run alone (the
# programs are not built yet, so CTest cannot name their files). Tests that
# are no program of the build (a script's check) are not asked for.
programs() {
  local dir=$1 sub=$2 select=$3 targets
  targets=$(ninja -C "$dir" -t targets all | sed 's/:.*//')
  ctest --test-dir "$dir/$sub" -N "$select" integration --show-only=json-v1 |
    TARGETS=$targets python3 -c 'import json,os,sys
targets=set(os.environ["TARGETS"].split())
names={t["name"].split(".")[0] for t in json.load(sys.stdin)["tests"]}
print(" ".join(sorted(n for n in names if n in targets)))'
}

# run_programs <build> <dir> <programs...>: builds them and runs their tests.
run_programs() {
  local dir=$1 sub=$2
  shift 2
  cmake --build "$dir" --target "$@"
  ctest --test-dir "$dir/$sub" --output-on-failure -j "$(nproc)" -R "^($(IFS='|'; echo "$*"))(\.|\$)"
}

thread_stage() {
  local tsan_tests=(session_engine_test session_tick_test session_display_cmds_test session_input_test
    session_control_test clipsession_test clipsession_flows_test clipsession_recv_dir_test)
  # The core's libraries again, sanitized, and eight programs: about half
  # of the first build on any machine measured.
  fits "the thread stage" $((build_seconds / 2)) || return 0
  sanitized "$build-tsan" thread
  run_programs "$build-tsan" core "${tsan_tests[@]}"
}
if [[ $stages == *" thread "* ]]; then stage "the thread stage" thread_stage; fi

address_stage() {
  local unit integration start integration_seconds
  sanitized "$build-asan" address
  start=$SECONDS
  if fits "the address stage (fs and crypto)" $((build_seconds / 10)); then
    cmake --build "$build-asan" --target core/fs/all core/crypto/all
    for dir in core/fs core/crypto; do
      ctest --test-dir "$build-asan/$dir" --output-on-failure -j "$(nproc)"
    done
  fi
  read -r -a unit <<<"$(programs "$build-asan" core -LE)"
  read -r -a integration <<<"$(programs "$build-asan" core -L)"
  # The core's libraries and its unit programs, built and run sanitized, are
  # about one and a half times the first build; its integration programs (a
  # browser beside a sanitized host) about half of it once those libraries
  # are built. Where the unit programs were left out, the integration
  # programs build the libraries first: on 2 cores that took about the first
  # build's time again before a program ran.
  integration_seconds=$((build_seconds * 3 / 2))
  if fits "the address stage's ${#unit[@]} unit programs of the core" $((build_seconds * 3 / 2)); then
    run_programs "$build-asan" core "${unit[@]}"
    integration_seconds=$((build_seconds / 2))
  fi
  if fits "the address stage's integration programs (${integration[*]})" "$integration_seconds"; then
    run_programs "$build-asan" core "${integration[@]}"
  fi
}
if [[ $stages == *" address "* ]]; then stage "the address stage" address_stage; fi
