#!/usr/bin/env bash
# Builds the application when needed (installing what the build needs, as
# scripts/test.sh does) and starts it on the current X display. Arguments are
# passed to vexlin-remote (e.g. --background).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ]; then
  echo "run.sh: no DISPLAY; start an X session (or use scripts/demo.sh, which brings its own)" >&2
  exit 1
fi

. scripts/setup.sh
vxr_setup

build=${VXR_BUILD_DIR:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target vexlin_remote
exec "$build/vexlin-remote" "$@"
