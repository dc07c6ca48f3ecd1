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

packages=$(grep -vE '^\s*(#|$)' .ci/packages.txt | tr '\n' ' ')
missing=()
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
for dir in web tests; do
  if [ -f "$dir/package.json" ] && [ ! -d "$dir/node_modules" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund)
  fi
done

build=${VXR_BUILD_DIR:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target vexlin_remote
exec "$build/vexlin-remote" "$@"
