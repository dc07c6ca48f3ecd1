#!/usr/bin/env bash
# Fuzzes the core's parsers (core/tests/fuzz) with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer: installs what the fuzz
# build needs beyond the normal one (clang 16, its libFuzzer and symbolizer), builds the
# targets into a build folder of their own, runs each for the given time and
# prints, per target, the executions, their rate, the coverage and the
# findings.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. scripts/fuzz.sh 600 png_fuzz
#
# SECONDS defaults to 60, no TARGET means every one. Environment:
#   VXR_FUZZ_BUILD_DIR  the build folder (build-fuzz)
#   VXR_FUZZ_OUT        where each run keeps its corpus, log and findings
#                       (<build folder>/runs/<target>/)
#   VXR_FUZZ_JOBS       how many targets run at once (3), each at nice 19
#
# A run stops at its first finding (a crash-*, leak-*, timeout-* or oom-*
# file in its findings folder). Replay one with the target itself
# (`build-fuzz/core/tests/fuzz/png_fuzz FILE`); once the fault is mended, the
# input goes into core/tests/fuzz/found/<target>/, which the normal build
# replays as a test.
set -euo pipefail
cd "$(dirname "$0")/.."
# The whole script is read before it runs (one group, ended by exit): a run
# takes as long as its targets times SECONDS, and bash reads a script as it
# goes, so an edit meanwhile would run other lines than were started.
{

seconds=${1:-60}
shift || true
[[ $seconds =~ ^[0-9]+$ ]] || { echo "fuzz.sh: SECONDS must be a number, not $seconds" >&2; exit 2; }
build=${VXR_FUZZ_BUILD_DIR:-build-fuzz}
out=${VXR_FUZZ_OUT:-$build/runs}
jobs=${VXR_FUZZ_JOBS:-3}
fuzz_dir=core/tests/fuzz

if (($#)); then
  targets=("$@")
else
  targets=()
  for src in "$fuzz_dir"/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
for t in "${targets[@]}"; do
  [ -f "$fuzz_dir/$t.cpp" ] || { echo "fuzz.sh: no fuzz target $t" >&2; exit 2; }
done

. scripts/setup.sh
vxr_setup_packages || exit 1
vxr_setup_packages <(printf '%s\n' clang-16 libclang-rt-16-dev llvm-16) || exit 1

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DVXR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 "${launcher[@]}" >/dev/null
ninja -C "$build" -j"$(nproc)" "${targets[@]}"

# Every sanitizer report ends the run and leaves its input behind; llvm-16
# gives the reports their source lines.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

run() {
  local t=$1 dir=$out/$1 seeds=("$fuzz_dir/corpus/$1")
  [ -d "$fuzz_dir/found/$t" ] && seeds+=("$fuzz_dir/found/$t")
  mkdir -p "$dir/corpus" "$dir/findings"
  # The new inputs go into the run's own corpus; the seeds and the inputs
  # found before are read, never written.
  nice -n 19 "$build/$fuzz_dir/$t" -max_total_time="$seconds" -timeout=25 \
    -print_final_stats=1 -artifact_prefix="$dir/findings/" \
    "$dir/corpus" "${seeds[@]}" >"$dir/log" 2>&1 || true
}

report() {
  local t=$1 dir=$out/$1 execs rate cov findings
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log")
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$dir/log" | tail -n1 |
    awk '{print $2 " edges, " $4 " features, " $6 " inputs"}' || true)
  findings=$(find "$dir/findings" -type f | wc -l)
  printf '%-18s %12s %9s  %-40s %s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$findings"
  find "$dir/findings" -type f -printf '    %p\n'
}

echo "fuzz.sh: ${#targets[@]} targets, $seconds s each, $jobs at a time; logs in $out/<target>/log"
running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
  run "$t" &
  running=$((running + 1))
done
wait

printf '%-18s %12s %9s  %-40s %s\n' target executions exec/s coverage findings
for t in "${targets[@]}"; do report "$t"; done
exit
}
