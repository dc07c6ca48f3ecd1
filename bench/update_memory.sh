#!/usr/bin/env bash
# The updater's peak resident size while it takes a package of 256 MiB (the
# download into a file, the signature check, the look into the package), in
# both signature forms, each in a process of its own under /usr/bin/time -v.
# The package is served by the fake release server, a process of its own.
#
#   bench/update_memory.sh [BUILD_DIR]      (build by default; builds what it runs)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target update_memory_bench vxr_test_release_server >/dev/null
bench=$build/bench/update_memory_bench
server=$build/tests/vxr-test-release-server

dir=$(mktemp -d)
cleanup() {
  [ -n "${SERVER_PID:-}" ] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/www" "$dir/work"
"$bench" prepare "$dir/work"
mv "$dir/work/p.tar.gz" "$dir/www/p.tar.gz"
coproc SERVER { exec "$server" "$dir/www"; }
read -r _ port <&"${SERVER[0]}"

for form in prehashed legacy; do
  /usr/bin/time -v "$bench" download "http://127.0.0.1:$port/p.tar.gz" "$dir/work" "$form" 2>"$dir/time"
  kib=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$dir/time")
  printf '%-10s peak resident size %d MB (%d KiB)\n' "$form" $((kib * 1024 / 1000000)) "$kib"
done
