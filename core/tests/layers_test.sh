#!/usr/bin/env bash
# Every project include in core/src names a folder that its own folder may
# depend on (the layer order at the top of core/CMakeLists.txt). Prints each
# include that runs the wrong way and fails if there is one.
set -euo pipefail
src=${1:-$(dirname "$0")/../src}
cd "$src"
declare -A allowed=(
  [log]="log"
  [runtime]="runtime log"
  [png]="png"
  [proto]="proto"
  [platform]="platform proto log"
  [platform/x11]="platform/x11 platform proto log runtime fs"
  [webrtc]="webrtc proto runtime log"
  [video]="video platform webrtc proto runtime log"
  [clip]="clip png platform proto runtime log fs crypto"
  [wallpaper]="wallpaper png proto runtime log fs"
  [diag]="diag runtime log crypto"
  [signal]="signal proto runtime log"
  [session]="session clip png video webrtc platform proto runtime log crypto"
  [host]="host session signal platform wallpaper diag proto runtime log crypto fs"
)
bad=0
while IFS= read -r file; do
  dir=$(dirname "$file")
  case "$dir" in platform/x11*) owner=platform/x11 ;; *) owner=${dir%%/*} ;; esac
  [ "$owner" = . ] && continue  # start-up may use every folder
  while IFS= read -r inc; do
    case "$inc" in
      platform/x11/*) target=platform/x11 ;;
      */*) target=${inc%%/*} ;;
      *) target=crypto ;;  # vxr_crypto's headers are reached by bare name
    esac
    if [[ " ${allowed[$owner]} " != *" $target "* ]]; then
      echo "$file includes \"$inc\": $owner may not depend on $target"
      bad=1
    fi
  done < <(sed -nE 's/^#include "([^"]+)".*/\1/p' "$file")
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort)
if [ "$bad" -eq 0 ]; then echo "core layers: no include against the layer order"; fi
exit "$bad"
