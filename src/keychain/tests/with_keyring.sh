#!/usr/bin/env bash
# Runs a program on a private session bus with a Secret Service of its own:
# gnome-keyring-daemon with a fresh, unlocked login keyring in a throw-away
# home, so the tests never see or touch the user's secrets.
#   with_keyring.sh <program> [args...]
# With --no-service first, the bus has no activatable services at all (no
# keyring), for the "no Secret Service" case.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/share XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
if [ "${1:-}" = --no-service ]; then
  shift
  exec dbus-run-session --config-file="$here/bus-without-services.conf" -- "$@"
fi
# The keyring password only unlocks this throw-away keyring.
exec dbus-run-session -- bash -c \
  'printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' _ "$@"
