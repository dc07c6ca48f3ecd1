#!/usr/bin/env bash
# The set-up that scripts/run.sh, scripts/demo.sh and scripts/test.sh share,
# sourced by each from the project's root: the Debian packages of
# .ci/packages.txt that are missing (as root, or through sudo), a check that
# Node.js is new enough for the page build, and `npm ci` in every folder with
# a package-lock.json whose node_modules is missing or was installed from
# another lock file.
#
#   VXR_NPM_ALWAYS=1   runs `npm ci` even where node_modules is current
#
# Each step returns non-zero when it fails (they run inside `&&` lists, where
# `set -e` does not act). Functions, so a script decides when each step runs:
#   vxr_setup           all three, in that order
#   vxr_setup_packages  the Debian packages (of another list, if named)
#   vxr_setup_node      the Node.js check
#   vxr_setup_npm       the npm modules

vxr_setup_say() { printf 'setup: %s\n' "$*" >&2; }

# shellcheck disable=SC2120 # the list is .ci/packages.txt unless one is named
vxr_setup_packages() {
  local packages missing=() p sudo="" installed
  packages=$(grep -vE '^\s*(#|$)' "${1:-.ci/packages.txt}" | tr '\n' ' ')
  # One query for all of them (a package dpkg has never heard of is missing).
  # shellcheck disable=SC2086
  installed=" $(dpkg-query -W -f='${Package}:${Status}\n' $packages 2>/dev/null |
    sed -n 's/^\([^:]*\):install ok installed$/\1/p' | tr '\n' ' ') "
  for p in $packages; do
    [[ $installed == *" $p "* ]] || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  vxr_setup_say "installing ${#missing[@]} Debian packages"
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # Another apt (an unattended upgrade, say) may hold the lock: wait for it.
  local lock=(-o DPkg::Lock::Timeout=600)
  $sudo apt-get "${lock[@]}" update || return 1
  # The services these packages bring (coturn's relay, for one) stay stopped:
  # the tests run their own, and a machine without init cannot start them.
  # An existing policy is left as it is.
  local policy=/usr/sbin/policy-rc.d added_policy="" status=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    added_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock[@]}" install -y --no-install-recommends "${missing[@]}" || status=$?
  [ -z "$added_policy" ] || $sudo rm -f "$policy"
  return "$status"
}

# Debian 12's own nodejs is 18; the page build and its tests need 20.
vxr_setup_node() {
  local version
  if ! version=$(node --version 2>/dev/null); then
    vxr_setup_say "Node.js 20 or newer with npm is needed (from nodejs.org or NodeSource; Debian 12's nodejs is 18)"
    return 1
  fi
  if [ "${version#v}" = "$version" ] || [ "$(printf '%s' "${version#v}" | cut -d. -f1)" -lt 20 ]; then
    vxr_setup_say "Node.js $version is too old: 20 or newer is needed (Debian 12's nodejs is 18)"
    return 1
  fi
  command -v npm >/dev/null || { vxr_setup_say "npm is missing beside Node.js $version"; return 1; }
}

# node_modules is current when it was installed from this very lock file: its
# digest is kept beside the modules after each `npm ci`.
vxr_setup_npm() {
  local dir stamp want
  for dir in web tests; do
    [ -f "$dir/package-lock.json" ] || continue
    stamp=$dir/node_modules/.vxr-lock-sha256
    want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
    if [ -z "${VXR_NPM_ALWAYS:-}" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
      continue
    fi
    vxr_setup_say "npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund) || return 1
    printf '%s\n' "$want" >"$stamp"
  done
}

vxr_setup() {
  vxr_setup_packages && vxr_setup_node && vxr_setup_npm
}
