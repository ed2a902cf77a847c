#!/usr/bin/env bash
# Runs the application against the stand-in relay (which starts the stand-in engine through the application):
# waits for the support code, prints it with the supporter's address, saves a screenshot of the window, and
# ends the application with SIGTERM (exit code 0 expected, the relay must see "close_session").
#
#   app-session.sh --build DIR --out DIR [--settings] [--update] [--accept] [--keep]
#
# --accept  the relay sends a supporter's request; the "Annehmen" button is clicked and the relay must receive the
#           decision; the relay then reports the supporter as connected; then (unless --keep) the page's
#           "Dienst beenden" button ends the session (needs xdotool). Pictures: request.png (the request dialog),
#           accepted.png (the supporter connected), stopped.png (the session ended).
# --update  the relay offers a signed update (v0.6.0); the page's settings view asks for it with its update check
#           button (needs xdotool) and the main view must show the offer. Pictures: settings.png, update.png.
# --settings the application starts without the accessibility permission (macOS stand-in); the main view's
#           permission notice opens the permissions view, whose "Freigeben" of the second row must open the privacy
#           pane; the permission is then granted while the program runs and the page must return to the main view.
#           The header's settings button opens the settings, "Mit System starten" is switched on, and the login item
#           must appear under the test's HOME with the settings file saying so (needs xdotool). Pictures:
#           permissions.png, granted.png, settings.png, autostart.png.
# The steps run in the order --settings, --update, --accept, each from where the one before left the window
# (main-again.png: back from the settings to the main view before --accept).
# --keep    after the checks, the application stays open until Ctrl+C.
# Without a display (no DISPLAY) everything runs on a virtual one (xvfb-run) with its own session bus.
# Each picture is taken once the page has reported drawing its view, and must show points that only that view
# has; a picture of another view fails.
# Fails on page console errors and policy violations. Output: DIR/app.log, DIR/relay.log, DIR/*.png.
set -uo pipefail

build=""
out=""
accept=0
update=0
settings=0
keep=0
timeout=60
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --accept) accept=1; shift ;;
    --update) update=1; shift ;;
    --settings) settings=1; shift ;;
    --keep) keep=1; shift ;;
    *) echo "app-session: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$build" ] || [ -z "$out" ]; then
  echo "usage: app-session.sh --build DIR --out DIR [--settings] [--update] [--accept] [--keep]" >&2
  exit 2
fi
# The program runs from its bundle, as installed, with the engine and the tool stand-ins beside it.
app="$build/Quirn Support.app/Contents/MacOS/quirn-support"
relay="$build/tools/relay-standin/relay-standin"
shot="$build/platform/gtk/quirn-window-tool"
sign="$build/tools/update-signing/update-sign"
name=app-session
source "$(dirname "$0")/session-lib.sh"
require_built "$app" "$relay" "$shot" "$sign"
if [ "${QUIRN_APP_INNER:-}" != "1" ]; then
  mkdir -p "$out"
  out="$(cd "$out" && pwd)"
  args=(--build "$build" --out "$out")
  [ "$accept" = 1 ] && args+=(--accept)
  [ "$update" = 1 ] && args+=(--update)
  [ "$settings" = 1 ] && args+=(--settings)
  [ "$keep" = 1 ] && args+=(--keep)
  on_display "$0" "${args[@]}"
fi

# Window coordinates of the controls that the steps below click, in the 420x640 layout. The page tests check that
# each lands on its control (apps/client/web/tests/smoke-coordinates.test.mjs); move them with the layout.
xy_nav_settings="384 31"
xy_update_check="337 485"
xy_autostart_switch="367 322"
xy_permissions_banner="210 102"
xy_grant_accessibility="341 238"
xy_request_accept="133 387"
xy_session_button="210 603"
# Points where only one picture's view shows a colour of the page (the palettes in session-lib.sh), in the same
# layout; each picture must show its points (see picture_shows). The page tests check that each lies on its
# element, in that element's colour.
see_main="24 35 primary"               # the main view's brand tile, with no dialog over it
see_session_active="30 604 destructive" # the footer's "Dienst beenden"
see_session_idle="30 604 primary"      # the footer's "Dienst starten"
see_banner_normal="30 90 card"         # the main view's banner without a notice
see_update="297 102 primary"           # the update banner's "Aktualisieren"
see_request="66 389 primary"           # the request dialog's "Annehmen"
see_settings="371 31 accent"           # the header's settings button, pressed while the settings view is open
see_autostart="355 322 primary"        # the settings view's "Mit System starten", switched on
see_permissions="30 308 primary"       # the permissions view's "Weiter zur Übersicht"
# click X_Y: clicks the window at those coordinates, then moves the pointer to the window's corner, so that no
# picture shows a control under the pointer.
click() {
  # shellcheck disable=SC2086
  xdotool mousemove --window "$window_id" $1 click 1 mousemove --window "$window_id" 0 0
}

# ---- with a display ----
app_log="$out/app.log"
relay_log="$out/relay.log"
work="$(mktemp -d)"
app_pid=""
relay_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill -TERM "$app_pid" 2>/dev/null
  [ -n "$relay_pid" ] && kill -TERM "$relay_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# The update server on the relay's HTTP side offers a newer version, signed with the build folder's test key.
relay_args=(--gateway-port 0)
if [ "$update" = 1 ]; then
  cat >"$work/manifest.json" <<'JSON'
{"version":"0.6.0","released_at":"2026-12-01T09:00:00Z","notes":"Schnellere Bildübertragung und kleinere Korrekturen.",
 "artifacts":{"macos-arm64":{"filename":"QuirnSupport-0.6.0.zip","url":"/downloads/QuirnSupport-0.6.0.zip",
 "sha256":"0000000000000000000000000000000000000000000000000000000000000000","size":1}}}
JSON
  "$sign" "$work/manifest.json" >"$work/envelope.json" || fail "signing the update manifest failed"
  relay_args+=(--update-manifest "$work/envelope.json")
fi
start_relay "${relay_args[@]}"

# A home of its own: settings, the login item and the device identifier of the demo do not touch the user's.
# --settings needs one without settings and login item of an earlier run.
[ "$settings" = 1 ] && rm -rf "$out/home"
mkdir -p "$out/home"
if [ "$update" = 1 ]; then
  # Automatic updates off: the start-up check only offers the update, the settings view's check finds it again.
  mkdir -p "$out/home/Library/Application Support/quirn-support"
  echo '{"auto_update":false}' >"$out/home/Library/Application Support/quirn-support/config.json"
fi
# The macOS stand-in's permissions: both granted, or accessibility missing at first for --settings.
standin="$work/macos.json"
write_standin() {
  printf '%s\n' "$1" >"$standin.part" && mv "$standin.part" "$standin"
}
if [ "$settings" = 1 ]; then
  write_standin '{"screen_recording": true, "accessibility": false}'
else
  write_standin '{}'
fi
HOME="$out/home" XDG_CONFIG_HOME="$out/home/.config" XDG_DATA_HOME="$out/home/.local/share" QUIRN_MACOS_STANDIN="$standin" \
  "$app" --relay "$relay_url" >"$app_log" 2>&1 &
app_pid=$!

wait_for "$app_log" "page loaded uri=quirn://localhost/"
wait_for "$app_log" "registered support session session_code="
code="$(sed -n 's/.*registered support session session_code=\(.*\)$/\1/p' "$app_log" | head -1)"
echo "Support-Code: $code"
wait_for "$relay_log" "^supporter url http"
supporter="$(sed -n 's/^supporter url \(http[^ ]*\).*/\1/p' "$relay_log" | tail -1)"
echo "Supporter-Adresse: $supporter"
# The supporter's browser reaches the engine's page through the relay and the application's tunnel.
if command -v curl >/dev/null; then
  curl -fsS --max-time 20 -o "$out/supporter-page.html" "$supporter" || fail "supporter address does not answer"
  [ -s "$out/supporter-page.html" ] || fail "supporter address answered with an empty page"
fi

window_id=""
find_window() {
  window_id="$(xwininfo -root -tree 2>/dev/null | grep -F '"Quirn Support"' | grep -E ' 420x640\+' | awk '{print $1}' | head -1)"
  [ -n "$window_id" ] || fail "no window \"Quirn Support\" of 420x640"
  window_origin
}
find_window
# Each picture is taken once the page has reported drawing its view and the window shows that view's points.
wait_drawn "main phase=connected viewers=0 banner=[a-z_]+ dialog=none"
shot_checked window.png "$see_main" "$see_session_active"
echo "Bildschirmfoto: $out/window.png"
# The steps below run in this order, each from the view the one before left.
in_settings=0
# toggle_settings DRAWN PICTURE POINTS...: the header's settings button switches between the main and the settings
# view; waits until the page has drawn DRAWN and checks the picture.
toggle_settings() {
  local drawn="$1" picture="$2"
  shift 2
  mark_drawn
  click "$xy_nav_settings"
  wait_drawn "$drawn"
  shot_checked "$picture" "$@"
  in_settings=$((1 - in_settings))
}

if [ "$settings" = 1 ]; then
  command -v xdotool >/dev/null || fail "xdotool missing (apt-get install xdotool)"
  # The main view's notice of the missing permission opens the permissions view; its second row asks for the
  # accessibility permission, which opens the privacy pane (the open stand-in reports it in the log).
  mark_drawn
  click "$xy_permissions_banner"
  wait_drawn "permissions phase=[a-z_]+ viewers=0 banner=none dialog=none"
  shot_checked permissions.png "$see_permissions"
  click "$xy_grant_accessibility"
  wait_for "$app_log" "open \(stand-in\): x-apple.systempreferences:.*Privacy_Accessibility"
  # Granted in the system settings: the permission watcher tells the page, which returns to the main view.
  mark_drawn
  write_standin '{"screen_recording": true, "accessibility": true}'
  wait_for "$app_log" "permissions changed perms=.*accessibility: true"
  wait_drawn "main phase=[a-z_]+ viewers=0 banner=normal dialog=none"
  shot_checked granted.png "$see_main" "$see_banner_normal"
  toggle_settings "settings phase=[a-z_]+ viewers=0 banner=none dialog=none" settings.png "$see_settings"
  item="$out/home/Library/LaunchAgents/de.quirn.support.plist"
  [ -e "$item" ] && fail "a login item exists before the switch"
  click "$xy_autostart_switch"
  deadline=$((SECONDS + timeout))
  until [ -s "$item" ] && grep -q '"autostart": true' "$out/home/Library/Application Support/quirn-support/config.json" 2>/dev/null; do
    [ $SECONDS -ge $deadline ] && fail "no login item and saved setting within ${timeout}s"
    kill -0 "$app_pid" 2>/dev/null || fail "application ended before the login item appeared"
    sleep 0.1
  done
  grep -qF "<string>$app</string>" "$item" || fail "the login item does not name the program: $(cat "$item")"
  grep -qF "<string>de.quirn.support</string>" "$item" || fail "the login item has another label: $(cat "$item")"
  # The switch is no view of its own (the page reports no change): its colour tells.
  shot_checked autostart.png "$see_settings" "$see_autostart"
  echo "Anmeldeobjekt: $item"
fi

if [ "$update" = 1 ]; then
  command -v xdotool >/dev/null || fail "xdotool missing (apt-get install xdotool)"
  # The header's settings button (unless the settings are open), then the settings view's update check button.
  if [ "$in_settings" = 0 ]; then
    toggle_settings "settings phase=connected viewers=0 banner=none dialog=none" settings.png "$see_settings"
  fi
  mark_drawn
  click "$xy_update_check"
  wait_for "$relay_log" "^http GET /api/client/update 200"
  wait_for "$app_log" "manual update check found version 0.6.0"
  # A found update switches to the main view, whose banner offers it.
  wait_drawn "main phase=connected viewers=0 banner=update_available dialog=none"
  shot_checked update.png "$see_main" "$see_update"
  in_settings=0
  echo "Update angeboten: v0.6.0"
fi

if [ "$accept" = 1 ]; then
  command -v xdotool >/dev/null || fail "xdotool missing (apt-get install xdotool)"
  # The header's settings button again leads back to the main view.
  if [ "$in_settings" = 1 ]; then
    toggle_settings "main phase=connected viewers=0 banner=[a-z_]+ dialog=none" main-again.png "$see_main"
  fi
  mark_drawn
  echo '{"type":"session_request","request_id":"demo-1","supporter_name":"Erika Muster","supporter_email":"erika@example.org"}' >&3
  wait_for "$app_log" "incoming supporter access request"
  # The page draws the request dialog once the state reaches it.
  wait_drawn "main phase=connected viewers=0 banner=[a-z_]+ dialog=request"
  shot_checked request.png "$see_request"
  # The request dialog's "Annehmen" button.
  mark_drawn
  click "$xy_request_accept"
  wait_for "$relay_log" '"type":"session_decision","request_id":"demo-1","accepted":true'
  # As the relay does once the accepted supporter's viewer is open.
  echo '{"type":"viewer_count","active":1}' >&3
  wait_for "$app_log" "supporter viewer count changed active_viewers=1"
  # Closing the dialog first shows the window as before the request; the picture waits for the viewer count.
  wait_drawn "main phase=connected viewers=1 banner=[a-z_]+ dialog=none"
  shot_checked accepted.png "$see_main" "$see_session_active"
  echo "Supporter-Anfrage angenommen"
  if [ "$keep" != 1 ]; then
    # The footer's "Dienst beenden" stops the session from the page; the relay is told.
    mark_drawn
    click "$xy_session_button"
    wait_for "$relay_log" '"type":"close_session"'
    wait_drawn "main phase=(idle|stopped) viewers=0 banner=[a-z_]+ dialog=none"
    shot_checked stopped.png "$see_main" "$see_session_idle"
    echo "Sitzung über die Seite beendet"
  fi
fi

if [ "$keep" = 1 ]; then
  echo "Die Anwendung läuft; Beenden mit Strg+C."
  trap 'kill -TERM "$app_pid" 2>/dev/null' INT
  wait "$app_pid"
fi

kill -TERM "$app_pid" 2>/dev/null
deadline=$((SECONDS + timeout))
while kill -0 "$app_pid" 2>/dev/null; do
  [ $SECONDS -ge $deadline ] && fail "application still running ${timeout}s after SIGTERM"
  sleep 0.2
done
wait "$app_pid"
rc=$?
app_pid=""
[ "$rc" -eq 0 ] || fail "exit code $rc after SIGTERM"
wait_for "$relay_log" '"type":"close_session"'
echo quit >&3
exec 3>&-

check_page_log
echo "app-session: passed ($out)"
