#!/usr/bin/env bash
# Smoke test of a program that runs the window shell: starts it on a virtual display (xvfb-run) with its own
# session bus (dbus-run-session), waits until the window is shown and the page has loaded, checks the window's
# size, saves a screenshot, ends the program and expects exit code 0. Fails on page console errors, policy
# violations, failed loads and (unless --allow-warnings) page console warnings.
#
#   window-smoke.sh --out DIR [--title T] [--size WxH] [--min-size WxH] [--not-maximizable]
#                   [--window-tool PATH] [--timeout S]
#                   [--stop term|close|close-twice] [--expect REGEX]... [--expect-after-exit REGEX]...
#                   [--forbid REGEX]... [--allow-warnings] [--allow-page-errors] [--env NAME=VALUE]...
#                   -- PROGRAM [ARGS...]
#
# --min-size and --not-maximizable check the window's size hints and the functions it offers the window manager
# (xprop, package x11-utils).
# --window-tool is the quirn-window-tool program (screenshot, closing the window); without it the picture is
# taken with ImageMagick's `import` when present, and only --stop term is possible.
# --stop: term sends SIGTERM (default); close asks the window to close as its close button does; close-twice
# sends two close requests back to back.
# --expect patterns (extended regular expressions) must appear in the program's output before it is ended;
# --expect-after-exit patterns once it has ended; --forbid patterns must not appear at all. --allow-page-errors
# is for pages that provoke errors on purpose. Output: DIR/app.log, DIR/window.png, DIR/xwininfo.txt.
# Exit code 77 (skipped) when xvfb-run or dbus-run-session is missing. In CTest give every test that uses it the
# RESOURCE_LOCK quirn_virtual_display: `xvfb-run -a` can pick the same display twice when started in parallel.
set -uo pipefail

out=""
title="Quirn Support"
size="420x640"
min_size=""
no_max=0
shot_tool=""
stop="term"
timeout=60
allow_warnings=0
allow_errors=0
forbid=()
expects=()
after=()
envs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$2"; shift 2 ;;
    --title) title="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --min-size) min_size="$2"; shift 2 ;;
    --not-maximizable) no_max=1; shift ;;
    --window-tool) shot_tool="$2"; shift 2 ;;
    --stop) stop="$2"; shift 2 ;;
    --timeout) timeout="$2"; shift 2 ;;
    --expect) expects+=("$2"); shift 2 ;;
    --expect-after-exit) after+=("$2"); shift 2 ;;
    --allow-warnings) allow_warnings=1; shift ;;
    --allow-page-errors) allow_errors=1; allow_warnings=1; shift ;;
    --forbid) forbid+=("$2"); shift 2 ;;
    --env) envs+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) echo "window-smoke: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$out" ] || [ $# -eq 0 ]; then
  echo "usage: window-smoke.sh --out DIR [options] -- PROGRAM [ARGS...]" >&2
  exit 2
fi

if [ "${QUIRN_SMOKE_INNER:-}" != "1" ]; then
  for tool in xvfb-run dbus-run-session; do
    if ! command -v "$tool" >/dev/null; then
      echo "window-smoke: $tool missing, skipped (apt-get install xvfb xauth dbus)" >&2
      exit 77
    fi
  done
  rm -rf "$out"
  mkdir -p "$out"
  case "$stop" in
    term) ;;
    close|close-twice) [ -n "$shot_tool" ] || { echo "window-smoke: --stop $stop needs --window-tool" >&2; exit 2; } ;;
    *) echo "window-smoke: unknown --stop $stop" >&2; exit 2 ;;
  esac
  args=(--out "$out" --title "$title" --size "$size" --timeout "$timeout" --stop "$stop")
  [ -n "$min_size" ] && args+=(--min-size "$min_size")
  [ "$no_max" = 1 ] && args+=(--not-maximizable)
  [ -n "$shot_tool" ] && args+=(--window-tool "$shot_tool")
  [ "$allow_warnings" = 1 ] && args+=(--allow-warnings)
  [ "$allow_errors" = 1 ] && args+=(--allow-page-errors)
  for e in "${forbid[@]}"; do args+=(--forbid "$e"); done
  for e in "${expects[@]}"; do args+=(--expect "$e"); done
  for e in "${after[@]}"; do args+=(--expect-after-exit "$e"); done
  for e in "${envs[@]}"; do args+=(--env "$e"); done
  # A display of its own (-a picks a free number) and a private session bus for the tray and accessibility.
  QUIRN_SMOKE_INNER=1 exec xvfb-run -a -s "-screen 0 1280x800x24" \
    dbus-run-session -- "$0" "${args[@]}" -- "$@"
fi

# ---- inside the virtual display ----
log="$out/app.log"
fail() {
  echo "window-smoke: FAILED: $*" >&2
  echo "---- $log ----" >&2
  tail -n 60 "$log" >&2
  [ -n "${pid:-}" ] && kill -KILL "$pid" 2>/dev/null
  exit 1
}

# wait_for REGEX: until the pattern is in the log, the program ends, or the time is up.
wait_for() {
  local deadline=$((SECONDS + timeout))
  while ! grep -Eq -- "$1" "$log"; do
    if ! kill -0 "$pid" 2>/dev/null; then fail "program ended before \"$1\""; fi
    if [ $SECONDS -ge $deadline ]; then fail "no \"$1\" within ${timeout}s"; fi
    sleep 0.2
  done
}

env "${envs[@]}" "$@" >"$log" 2>&1 &
pid=$!

wait_for "window shown label=main"
wait_for "page loaded uri=quirn://localhost/"
for e in "${expects[@]}"; do wait_for "$e"; done

if command -v xwininfo >/dev/null; then
  xwininfo -root -tree >"$out/xwininfo.txt" 2>&1
  window_id="$(grep -F "\"$title\"" "$out/xwininfo.txt" | grep -E " ${size}\+" | awk '{print $1}' | head -1)"
  [ -n "$window_id" ] || fail "no window \"$title\" of ${size} (see $out/xwininfo.txt)"
  if [ -n "$min_size" ] || [ "$no_max" = 1 ]; then
    command -v xprop >/dev/null || fail "xprop missing (x11-utils)"
    xprop -id "$window_id" WM_NORMAL_HINTS _MOTIF_WM_HINTS >"$out/xprop.txt" 2>&1
    if [ -n "$min_size" ] && ! grep -q "minimum size: ${min_size%x*} by ${min_size#*x}$" "$out/xprop.txt"; then
      fail "window's minimum size is not ${min_size} (see $out/xprop.txt)"
    fi
    if [ "$no_max" = 1 ]; then
      # flags, functions, ...: the functions bit 0x10 offers maximizing (0x1 would mean "all but the listed").
      functions="$(sed -n 's/^_MOTIF_WM_HINTS.* = \(0x[0-9a-f]*\), \(0x[0-9a-f]*\),.*/\2/p' "$out/xprop.txt")"
      [ -n "$functions" ] || fail "window sets no window manager functions (see $out/xprop.txt)"
      if [ $((functions & 0x11)) -ne 0 ]; then fail "window offers maximizing (functions $functions)"; fi
    fi
  fi
else
  echo "window-smoke: xwininfo missing (x11-utils), window size checked from the log only" >&2
  wait_for "window shown label=main width=${size%x*} height=${size#*x}"
fi

if [ -n "$shot_tool" ]; then
  "$shot_tool" screenshot "$out/window.png" || fail "screenshot failed"
elif command -v import >/dev/null; then
  import -window root "$out/window.png" || fail "screenshot failed"
else
  echo "window-smoke: no screenshot tool, picture skipped" >&2
fi

case "$stop" in
  term) kill -TERM "$pid" ;;
  close) "$shot_tool" close "$title" || fail "closing the window failed" ;;
  close-twice) "$shot_tool" close "$title" 2 || fail "closing the window failed" ;;
esac
deadline=$((SECONDS + timeout))
while kill -0 "$pid" 2>/dev/null; do
  if [ $SECONDS -ge $deadline ]; then fail "program still running ${timeout}s after --stop $stop"; fi
  sleep 0.2
done
wait "$pid"
code=$?
pid=""
[ "$code" -eq 0 ] || fail "exit code $code after --stop $stop"
for e in "${after[@]}"; do grep -Eq -- "$e" "$log" || fail "no \"$e\" after exit"; done

bad="page failed to load|page process ended"
[ "$allow_errors" = 1 ] || bad="$bad|page console error|content security policy violation"
[ "$allow_warnings" = 1 ] || bad="$bad|page console warning"
for e in "${forbid[@]}"; do bad="$bad|$e"; done
if grep -Eq -- "$bad" "$log"; then
  fail "page reported problems: $(grep -E -- "$bad" "$log" | head -5)"
fi
echo "window-smoke: passed ($out)"
