#!/usr/bin/env bash
# Every project include in src/ (outside the tests/ folders) names a folder
# that its own folder may depend on (the layer order at the top of
# src/CMakeLists.txt), and a bare name is only ever one of vxr_crypto's
# headers or the core's start-up header: a bare name of an application
# file would mean different files in different targets. Prints each include
# that runs the wrong way and fails if there is one.
set -euo pipefail
src=$(cd "${1:-$(dirname "$0")/..}" && pwd)
core=$(cd "${2:-$src/../core}" && pwd)
cd "$src"
# The core's folders (core/src, core/fs/src) sit below the whole application.
core_dirs=" $(cd "$core/src" && find . -mindepth 1 -maxdepth 1 -type d | sed 's|^\./||' | tr '\n' ' ')fs "
declare -A allowed=(
  [identity]="identity"
  [autostart]="autostart"
  [keychain]="keychain"
  [viewer]="viewer"
  [assets]="assets"
  [trust]="trust"
  [clipx]="clipx"
  [http_client]="http_client"
  [config]="config identity"
  [updater]="updater http_client identity"
  [os]="os config identity"
  [about]="about updater http_client identity"
  [app]="app config trust updater identity"
  [bridge]="bridge app config trust updater identity"
  [http]="http http_client app config trust updater identity"
  [host_events]="host_events app config trust updater identity"
  [host_start]="host_start host_events app config trust updater identity"
  [commands]="commands bridge http http_client host_start host_events app about os clipx viewer keychain autostart config trust updater identity"
  [shell]="shell commands bridge http http_client host_start host_events app assets about os clipx viewer keychain autostart config trust updater identity"
)
bad=0
while IFS= read -r file; do
  dir=$(dirname "$file")
  owner=${dir%%/*}
  [ "$owner" = . ] && continue  # main.cpp may use every folder
  if [ -z "${allowed[$owner]+x}" ]; then
    echo "$file: folder $owner has no place in the layer order"
    bad=1
    continue
  fi
  while IFS= read -r inc; do
    case "$inc" in
      */*)
        target=${inc%%/*}
        [[ "$core_dirs" == *" $target "* ]] && continue
        if [[ " ${allowed[$owner]} " != *" $target "* ]]; then
          echo "$file includes \"$inc\": $owner may not depend on $target"
          bad=1
        fi
        ;;
      *)
        if [ ! -f "$core/crypto/src/$inc" ] && [ "$inc" != core.h ]; then
          echo "$file includes \"$inc\" by a bare name: name its folder"
          bad=1
        fi
        ;;
    esac
  done < <(sed -nE 's/^#include "([^"]+)".*/\1/p' "$file")
done < <(find . \( -name '*.h' -o -name '*.cpp' \) -not -path '*/tests/*' | sed 's|^\./||' | sort)
if [ "$bad" -eq 0 ]; then echo "src layers: no include against the layer order"; fi
exit "$bad"
