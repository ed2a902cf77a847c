# Shared steps of the scripts that run the real window against the stand-in relay (sourced by app-session.sh and
# self-update-smoke.sh). The sourcing script sets `name`, `timeout`, `work`, `out`, `shot`, `app_log` and
# `relay_log`, and `app_pid` while its application runs.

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

# The page reported no problem in the application's log.
check_page_log() {
  local bad="page failed to load|page process ended|page console error|page console warning|content security policy violation"
  if grep -Eq -- "$bad" "$app_log"; then
    fail "page reported problems: $(grep -E -- "$bad" "$app_log" | head -5)"
  fi
}
