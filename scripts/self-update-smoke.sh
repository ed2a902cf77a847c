#!/usr/bin/env bash
# The self-update from end to end: the application runs from a copy of its bundle in a temporary folder against the
# stand-in relay, whose update server offers version 0.5.3 as a zip of the same bundle. The relay asks for the
# update; the application downloads and checks it, swaps the bundle, starts the new instance and exits with 0. The
# new instance starts with --just-updated 0.5.3, shows the "updated" notice (screenshot updated.png), registers
# again with the same device identifier, and its start-up clean-up removes the previous bundle.
#
#   self-update-smoke.sh --build DIR --out DIR
#
# Without a display (no DISPLAY) everything runs on a virtual one (xvfb-run) with its own session bus.
# Output: DIR/app.log (both instances), DIR/relay.log, DIR/before.png, DIR/updated.png.
set -uo pipefail

build=""
out=""
timeout=120
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    *) echo "self-update-smoke: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$build" ] || [ -z "$out" ]; then
  echo "usage: self-update-smoke.sh --build DIR --out DIR" >&2
  exit 2
fi
bundle="$build/Quirn Support.app"
relay="$build/tools/relay-standin/relay-standin"
shot="$build/platform/gtk/quirn-window-tool"
sign="$build/tools/update-signing/update-sign"
name=self-update-smoke
source "$(dirname "$0")/session-lib.sh"
require_built "$bundle/Contents/MacOS/quirn-support" "$relay" "$shot" "$sign"
if [ "${QUIRN_APP_INNER:-}" != "1" ]; then
  mkdir -p "$out"
  out="$(cd "$out" && pwd)"
  on_display "$0" --build "$build" --out "$out"
fi

# ---- with a display ----
app_log="$out/app.log"
relay_log="$out/relay.log"
work="$(mktemp -d)"
installed="$work/Applications/Quirn Support.app"
app_pid=""
relay_pid=""
# The instances started from the installed bundle (the first one and the relaunched one).
instances() { pgrep -f -- "$installed/Contents/MacOS/quirn-support" || true; }
cleanup() {
  [ -n "$app_pid" ] && kill -TERM "$app_pid" 2>/dev/null
  for pid in $(instances); do kill -TERM "$pid" 2>/dev/null; done
  [ -n "$relay_pid" ] && kill -TERM "$relay_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# The installed bundle: a copy of the build's, in a folder of its own.
mkdir -p "$work/Applications"
cp -a "$bundle" "$installed" || fail "copying the bundle failed"

# The package of version 0.5.3: a zip of the same bundle, with its digest and size in the signed manifest.
(cd "$build" && cmake -E tar cf "$work/QuirnSupport-0.5.3.zip" --format=zip "Quirn Support.app") ||
  fail "packing the update failed"
sha="$(sha256sum "$work/QuirnSupport-0.5.3.zip" | cut -d' ' -f1)"
size="$(stat -c %s "$work/QuirnSupport-0.5.3.zip")"
cat >"$work/manifest.json" <<JSON
{"version":"0.5.3","released_at":"2026-12-14T09:00:00Z","notes":"Fehlerkorrekturen.",
 "artifacts":{"macos-arm64":{"filename":"QuirnSupport-0.5.3.zip","url":"/downloads/QuirnSupport-0.5.3.zip",
 "sha256":"$sha","size":$size}}}
JSON
"$sign" "$work/manifest.json" >"$work/envelope.json" || fail "signing the update manifest failed"

start_relay --update-manifest "$work/envelope.json" \
  --serve-file "/downloads/QuirnSupport-0.5.3.zip=$work/QuirnSupport-0.5.3.zip"

# A home of its own; automatic updates off, so only the supporter's request installs.
home="$out/home"
rm -rf "$home"
mkdir -p "$home/Library/Application Support/quirn-support"
echo '{"auto_update":false}' >"$home/Library/Application Support/quirn-support/config.json"
: >"$app_log"
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  "$installed/Contents/MacOS/quirn-support" --relay "$relay_url" >>"$app_log" 2>&1 &
app_pid=$!

wait_for "$app_log" "page loaded uri=quirn://localhost/"
wait_for "$app_log" "registered support session session_code="
device_id() { grep -o '"type":"register"[^}]*' "$relay_log" | sed -n "${1}s/.*\"device_id\":\"\([^\"]*\)\".*/\1/p"; }
first_device="$(device_id 1)"
[ -n "$first_device" ] || fail "no device identifier in the first registration"
shot_after_change before.png

# The supporter asks for the update.
echo '{"type":"trigger_update"}' >&3
wait_for "$app_log" "update requested by the supporter"
wait_for "$relay_log" "^http GET /downloads/QuirnSupport-0.5.3.zip 200"
deadline=$((SECONDS + timeout))
while kill -0 "$app_pid" 2>/dev/null; do
  [ $SECONDS -ge $deadline ] && fail "the updated application did not exit within ${timeout}s"
  sleep 0.2
done
wait "$app_pid"
rc=$?
app_pid=""
[ "$rc" -eq 0 ] || fail "exit code $rc after the update"
echo "Update installiert, Anwendung neu gestartet"

# The new instance: started with the version it was updated to, registered again as the same device.
wait_for "$app_log" "page loaded uri=quirn://localhost/" 2
wait_for "$app_log" "registered support session session_code=" 2
pgrep -f -- "--just-updated 0.5.3" >/dev/null || fail "no instance runs with --just-updated 0.5.3"
second_device="$(device_id 2)"
[ "$second_device" = "$first_device" ] || fail "registered as \"$second_device\" instead of \"$first_device\""
[ -e "$work/Applications/.Quirn Support.app.old" ] && fail "the previous bundle is still there"
[ -x "$installed/Contents/MacOS/quirn-support" ] || fail "the installed bundle lost its program"
# The page shows the "updated" notice once the new instance's window holds still.
shot_after_change updated.png "$out/before.png"
echo "Neue Instanz läuft als v0.5.3 (Bildschirmfoto: $out/updated.png)"

# The new instance ends with SIGTERM like any other.
for pid in $(instances); do kill -TERM "$pid"; done
deadline=$((SECONDS + timeout))
while [ -n "$(instances)" ]; do
  [ $SECONDS -ge $deadline ] && fail "the new instance still runs ${timeout}s after SIGTERM"
  sleep 0.2
done
echo quit >&3
exec 3>&-

check_page_log
echo "self-update-smoke: passed ($out)"
