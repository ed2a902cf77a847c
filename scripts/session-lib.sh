# Shared steps of the scripts that run the real window against the stand-in relay (sourced by app-session.sh and
# self-update-smoke.sh). The sourcing script sets `name`, `timeout`, `work`, `out`, `shot`, `app_log` and
# `relay_log`, and `app_pid` while its application runs.

# require_built FILE...: ends the script when a program of the build tree is missing.
require_built() {
  local f
  for f in "$@"; do
    [ -x "$f" ] || { echo "$name: $f is missing (build the project first)" >&2; exit 2; }
  done
}

# on_display SCRIPT ARGS...: runs SCRIPT again with ARGS on a display with a session bus (a virtual display when
# there is none) and QUIRN_APP_INNER=1; returns only when already inside.
on_display() {
  [ "${QUIRN_APP_INNER:-}" = "1" ] && return 0
  local script="$1"
  shift
  if [ -z "${DISPLAY:-}" ]; then
    for tool in xvfb-run dbus-run-session; do
      command -v "$tool" >/dev/null || { echo "$name: $tool missing (apt-get install xvfb xauth dbus)" >&2; exit 77; }
    done
    QUIRN_APP_INNER=1 exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$script" "$@"
  elif [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
    QUIRN_APP_INNER=1 exec dbus-run-session -- "$script" "$@"
  fi
  QUIRN_APP_INNER=1 exec "$script" "$@"
}

fail() {
  echo "$name: FAILED: $*" >&2
  echo "---- $app_log ----" >&2
  grep -v dbus-daemon "$app_log" | tail -n 40 >&2
  echo "---- $relay_log ----" >&2
  grep -v " bytes)$" "$relay_log" | tail -n 20 >&2
  exit 1
}

# wait_for FILE REGEX [COUNT]: until REGEX matches COUNT lines of FILE (default 1); fails when the application ends
# first.
wait_for() {
  local want="${3:-1}" deadline=$((SECONDS + timeout))
  while [ "$(grep -Ec -- "$2" "$1")" -lt "$want" ]; do
    if [ -n "${app_pid:-}" ] && ! kill -0 "$app_pid" 2>/dev/null; then fail "application ended before \"$2\""; fi
    [ $SECONDS -ge $deadline ] && fail "no \"$2\" (x$want) within ${timeout}s"
    sleep 0.2
  done
}

# start_relay ARGS...: starts the stand-in relay with ARGS, reading control messages for the client from file
# descriptor 3; sets relay_pid and relay_url.
start_relay() {
  mkfifo "$work/relay.in"
  "$relay" "$@" <"$work/relay.in" >"$relay_log" 2>&1 &
  relay_pid=$!
  exec 3>"$work/relay.in"
  wait_for "$relay_log" "relay-standin listening on"
  relay_url="$(sed -n 's/^relay-standin listening on \(http[^ ]*\).*/\1/p' "$relay_log" | head -1)"
}

# shot_after_change NAME REFERENCE...: takes screenshots until one differs from every REFERENCE picture and the next
# one is the same (the page has drawn the change and holds still); that one is kept as NAME, and is $last from then
# on. Without references it waits only for the window to hold still.
last=""
shot_after_change() {
  local pic="$1" cur="$work/current.png" prev="$work/previous.png" ref same
  shift
  local deadline=$((SECONDS + timeout))
  rm -f "$prev"
  while :; do
    "$shot" screenshot "$cur" || fail "screenshot failed"
    same=0
    for ref in "$@"; do cmp -s "$cur" "$ref" && same=1; done
    if [ "$same" = 1 ]; then
      rm -f "$prev"
    elif [ -f "$prev" ] && cmp -s "$cur" "$prev"; then
      mv "$cur" "$out/$pic"
      last="$out/$pic"
      return
    else
      mv "$cur" "$prev"
    fi
    if [ $SECONDS -ge $deadline ]; then
      # The last two pictures, for finding what keeps changing.
      cp -f "$prev" "$out/unsteady-1-$pic" 2>/dev/null
      "$shot" screenshot "$out/unsteady-2-$pic" 2>/dev/null
      fail "the window did not change for $pic within ${timeout}s"
    fi
    sleep 0.1
  done
}

# What the page has drawn: once a render is on the screen, the page reports a summary of it, which the shell logs
# as "page drew view <view> phase=<phase> viewers=<n> banner=<mode> dialog=<request|none>" (a summary equal to the
# one before is not reported again).
drawn_mark=0
# mark_drawn: wait_drawn looks only at the reports that come after this, so call it before the step that changes
# the window.
mark_drawn() {
  drawn_mark="$(grep -c "page drew view " "$app_log")"
}
# wait_drawn REGEX: until a report since the mark matches the whole summary REGEX (an extended regular expression).
wait_drawn() {
  local deadline=$((SECONDS + timeout))
  until awk -v mark="$drawn_mark" -v want="page drew view $1\$" \
    '/page drew view / { if (++n > mark && $0 ~ want) found = 1 } END { exit !found }' "$app_log"; do
    if [ -n "${app_pid:-}" ] && ! kill -0 "$app_pid" 2>/dev/null; then fail "application ended before the page drew \"$1\""; fi
    [ $SECONDS -ge $deadline ] && fail "the page did not draw \"$1\" within ${timeout}s"
    sleep 0.1
  done
}

# The page's colours (its style sheet) in the light and the dark appearance, by the names the checks use. The page
# tests compare them with the style sheet (apps/client/web/tests/smoke-coordinates.test.mjs).
light_background="#f4f4f5"
light_card="#ffffff"
light_accent="#e4e4e7"
light_primary="#18181b"
light_destructive="#dc2626"
dark_background="#0c0c0e"
dark_card="#18181b"
dark_accent="#2e2e33"
dark_primary="#fafafa"
dark_destructive="#ef4444"
# A point of the window where every view shows the page's background; its colour tells the appearance.
see_background="10 450"

# window_origin: where the window ($window_id) lies on the screen, for the checks of the pictures.
window_x=0
window_y=0
window_origin() {
  local info
  info="$(xwininfo -id "$window_id" 2>/dev/null)" || fail "xwininfo cannot read the window $window_id"
  window_x="$(sed -n 's/^ *Absolute upper-left X: *\([0-9-]*\)$/\1/p' <<<"$info")"
  window_y="$(sed -n 's/^ *Absolute upper-left Y: *\([0-9-]*\)$/\1/p' <<<"$info")"
  [ -n "$window_x" ] && [ -n "$window_y" ] || fail "no position of the window $window_id"
}

# near A B: whether two colours #rrggbb differ by at most 8 in each channel.
near() {
  local i d
  for i in 1 3 5; do
    d=$((16#${1:i:2} - 16#${2:i:2}))
    [ "${d#-}" -le 8 ] || return 1
  done
}

# picture_shows FILE CHECK...: whether the screen picture FILE shows every CHECK, "X Y COLOUR": the window's point
# X,Y has the page's colour COLOUR (light_COLOUR or dark_COLOUR, whichever appearance the page's background
# shows). If not, prints what it shows instead.
picture_shows() {
  local file="$1" check x y colour i want scheme
  shift
  local points=() names=() seen=()
  for check in "$see_background" "$@"; do
    read -r x y colour <<<"$check"
    points+=($((window_x + x)) $((window_y + y)))
    names+=("$x,$y${colour:+ $colour}")
  done
  mapfile -t seen < <("$shot" pixel "$file" "${points[@]}")
  if [ "${#seen[@]}" -ne "${#names[@]}" ]; then
    echo "the picture could not be read"
    return 1
  fi
  if near "${seen[0]}" "$light_background"; then
    scheme=light
  elif near "${seen[0]}" "$dark_background"; then
    scheme=dark
  else
    echo "the page's background at ${names[0]} is ${seen[0]}, the colour of neither appearance"
    return 1
  fi
  for ((i = 1; i < ${#names[@]}; i++)); do
    colour="${scheme}_${names[i]##* }"
    want="${!colour}"
    if ! near "${seen[i]}" "$want"; then
      echo "the point ${names[i]% *} is ${seen[i]}, not ${names[i]##* } ($want)"
      return 1
    fi
  done
}

# shot_checked NAME CHECK...: takes pictures of the screen until one shows every CHECK (see picture_shows) and the
# next one is the same (the page holds still); that one is kept as NAME. Call it once the page has reported
# drawing what NAME shows (wait_drawn): the window can show the picture before it a little longer. A window that
# keeps showing something else fails, with its last picture kept as NAME.
shot_checked() {
  local pic="$1" cur="$work/current.png" prev="$work/previous.png" problem
  shift
  local deadline=$((SECONDS + timeout))
  rm -f "$prev"
  while :; do
    "$shot" screenshot "$cur" || fail "screenshot failed"
    if problem="$(picture_shows "$cur" "$@")"; then
      if [ -f "$prev" ] && cmp -s "$cur" "$prev"; then
        mv "$cur" "$out/$pic"
        return
      fi
      mv "$cur" "$prev"
    else
      rm -f "$prev"
      if [ $SECONDS -ge $deadline ]; then
        mv "$cur" "$out/$pic"
        fail "$pic shows something else: $problem"
      fi
    fi
    [ $SECONDS -ge $deadline ] && fail "the window did not hold still for $pic within ${timeout}s"
    sleep 0.1
  done
}

# The page reported no problem in the application's log.
check_page_log() {
  local bad="page failed to load|page process ended|page console error|page console warning|content security policy violation"
  if grep -Eq -- "$bad" "$app_log"; then
    fail "page reported problems: $(grep -E -- "$bad" "$app_log" | head -5)"
  fi
}
