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
for f in "$bundle/Contents/MacOS/quirn-support" "$relay" "$shot" "$sign"; do
  [ -x "$f" ] || { echo "self-update-smoke: $f is missing (build the project first)" >&2; exit 2; }
done

if [ "${QUIRN_APP_INNER:-}" != "1" ]; then
  mkdir -p "$out"
  out="$(cd "$out" && pwd)"
  if [ -z "${DISPLAY:-}" ]; then
    for tool in xvfb-run dbus-run-session; do
      command -v "$tool" >/dev/null || { echo "self-update-smoke: $tool missing (apt-get install xvfb xauth dbus)" >&2; exit 77; }
    done
    QUIRN_APP_INNER=1 exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" --build "$build" --out "$out"
  elif [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
    QUIRN_APP_INNER=1 exec dbus-run-session -- "$0" --build "$build" --out "$out"
  fi
  QUIRN_APP_INNER=1 exec "$0" --build "$build" --out "$out"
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
fail() {
  echo "self-update-smoke: FAILED: $*" >&2
  echo "---- $app_log ----" >&2
  grep -v dbus-daemon "$app_log" | tail -n 40 >&2
  echo "---- $relay_log ----" >&2
  grep -v " bytes)$" "$relay_log" | tail -n 20 >&2
  exit 1
}
# wait_for FILE REGEX [COUNT]: until REGEX matches COUNT lines (default 1).
wait_for() {
  local want="${3:-1}" deadline=$((SECONDS + timeout))
  while [ "$(grep -Ec -- "$2" "$1")" -lt "$want" ]; do
    [ $SECONDS -ge $deadline ] && fail "no \"$2\" (x$want) within ${timeout}s"
    sleep 0.2
  done
}
# shot_when_still NAME: takes screenshots until two in a row are the same (the page holds still); keeps that one.
shot_when_still() {
  local cur="$work/current.png" prev="$work/previous.png" deadline=$((SECONDS + timeout))
  rm -f "$prev"
  while :; do
    "$shot" screenshot "$cur" || fail "screenshot failed"
    if [ -f "$prev" ] && cmp -s "$cur" "$prev"; then
      mv "$cur" "$out/$1"
      return
    fi
    mv "$cur" "$prev"
    [ $SECONDS -ge $deadline ] && fail "the window did not hold still for $1 within ${timeout}s"
    sleep 0.1
  done
}

# The installed bundle: a copy of the build's, in a folder of its own.
mkdir -p "$work/Applications"
cp -a "$bundle" "$installed" || fail "copying the bundle failed"

# The package of version 0.5.3: a zip of the same bundle, with its digest and size in the signed manifest.
mkdir -p "$work/package"
cp -a "$bundle" "$work/package/Quirn Support.app"
(cd "$work/package" && cmake -E tar cf "$work/QuirnSupport-0.5.3.zip" --format=zip "Quirn Support.app") ||
  fail "packing the update failed"
sha="$(sha256sum "$work/QuirnSupport-0.5.3.zip" | cut -d' ' -f1)"
size="$(stat -c %s "$work/QuirnSupport-0.5.3.zip")"
cat >"$work/manifest.json" <<JSON
{"version":"0.5.3","released_at":"2026-12-14T09:00:00Z","notes":"Fehlerkorrekturen.",
 "artifacts":{"macos-arm64":{"filename":"QuirnSupport-0.5.3.zip","url":"/downloads/QuirnSupport-0.5.3.zip",
 "sha256":"$sha","size":$size}}}
JSON
"$sign" "$work/manifest.json" >"$work/envelope.json" || fail "signing the update manifest failed"

# The relay reads control messages for the client from its standard input.
mkfifo "$work/relay.in"
"$relay" --update-manifest "$work/envelope.json" \
  --serve-file "/downloads/QuirnSupport-0.5.3.zip=$work/QuirnSupport-0.5.3.zip" <"$work/relay.in" >"$relay_log" 2>&1 &
relay_pid=$!
exec 3>"$work/relay.in"
wait_for "$relay_log" "relay-standin listening on"
relay_url="$(sed -n 's/^relay-standin listening on \(http[^ ]*\).*/\1/p' "$relay_log" | head -1)"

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
shot_when_still before.png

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
shot_when_still updated.png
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

bad="page failed to load|page process ended|page console error|page console warning|content security policy violation"
if grep -Eq -- "$bad" "$app_log"; then
  fail "page reported problems: $(grep -E -- "$bad" "$app_log" | head -5)"
fi
echo "self-update-smoke: passed ($out)"
