#!/usr/bin/env bash
# The main job: set up, build, then run the application against the stand-in relay (the application starts the
# stand-in engine itself). Prints the support code and the supporter's address, saves screenshots of the window,
# has the settings view's update check find the update the relay offers, lets a supporter's request be accepted,
# and ends the application. On a machine without a display it runs on a
# virtual one. `QUIRN_KEEP=1` keeps the application open until Ctrl+C.
set -euo pipefail
source "$(dirname "$0")/common.sh"
bash "$ROOT/scripts/setup.sh"

# The demo's program checks update manifests against the build folder's test key, so the stand-in relay can offer
# it an update.
configure_build build/release -DCMAKE_BUILD_TYPE=Release -DQUIRN_TESTS=OFF -DQUIRN_BENCH=OFF -DQUIRN_UPDATE_TEST_KEY=ON

args=(--build "$ROOT/build/release" --out "$ROOT/build/demo" --accept --update)
[ "${QUIRN_KEEP:-0}" = 1 ] && args+=(--keep)
bash "$ROOT/scripts/app-session.sh" "${args[@]}" 2> >(grep -v -e '^dbus-daemon' -e '^SpiRegistry' >&2)
