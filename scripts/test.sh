#!/usr/bin/env bash
# Every test: set up, build with ASan+UBSan and run all tests; ThreadSanitizer run of the
# concurrency tests; a short libFuzzer run of every fuzz target.
set -euo pipefail
source "$(dirname "$0")/common.sh"
bash "$ROOT/scripts/setup.sh"

# Thirteen fuzz targets, one per core at a time: on two cores the runs take seven times this.
FUZZ_SECONDS="${FUZZ_SECONDS:-15}"
# Sanitizer builds: without optimisation and with line tables only they compile about three times as fast as -O2 -g
# and still give full stack traces; the tests spend their time waiting on sockets and processes, not computing.
SAN_FLAGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG")
# Most tests wait on sockets, timers and child processes, so twice as many run at once as there are cores.
TEST_JOBS="${TEST_JOBS:-$((JOBS * 2))}"

echo "== build (ASan+UBSan)"
configure_build build/asan "${SAN_FLAGS[@]}" -DQUIRN_SANITIZE="address;undefined" -DQUIRN_BENCH=ON
echo "== tests (ASan+UBSan)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$ROOT/build/asan" --output-on-failure -j "$TEST_JOBS" --timeout 300
# Every test carries its kind (unit, integration or smoke, cmake/QuirnWarnings.cmake): one without would be left out
# of every run by label.
if ctest --test-dir "$ROOT/build/asan" -N -LE '^(unit|integration|smoke)$' | grep -E '^ *Test +#'; then
  echo "tests without a kind label (unit, integration or smoke)"; exit 1
fi

echo "== build (TSan) and concurrency tests"
cmake -S "$ROOT" -B "$ROOT/build/tsan" -G Ninja "${SAN_FLAGS[@]}" -DQUIRN_SANITIZE=thread \
  -DQUIRN_BENCH=OFF >/dev/null
# The programs that hold the tests labelled tsan.
cmake --build "$ROOT/build/tsan" -j "$JOBS" --target base_tests session_tests tunnel_tests
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  ctest --test-dir "$ROOT/build/tsan" --output-on-failure -j "$JOBS" --timeout 300 -L tsan --no-tests=error

echo "== page tests (Chromium)"
bash "$ROOT/scripts/page-tests.sh"

echo "== fuzz (${FUZZ_SECONDS}s per target, ${JOBS} at a time)"
targets=(frame_decode control_msg stream_heads session_state json_reader connect_answer proxy_env relay_urls
  http_head_filter service_ipc settings_file device_id_file update_answer)
# The JSON reader is fed texts of up to 1 MiB.
declare -A fuzz_flags=([json_reader]="-max_len=1048576")
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$ROOT/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRN_FUZZ=ON \
  -DQUIRN_TESTS=OFF -DQUIRN_BENCH=OFF -DQUIRN_SANITIZE="address;undefined" >/dev/null
cmake --build "$ROOT/build/fuzz" -j "$JOBS" --target "${targets[@]/#/fuzz_}"
work="$(mktemp -d)"
declare -A running=()  # pid -> target
failed=0
# Waits for one running target and reports it.
finish_one() {
  local pid status=0
  wait -n -p pid || status=$?
  local target="${running[$pid]}"
  unset "running[$pid]"
  if [ "$status" -eq 0 ]; then
    echo "fuzz $target: $(grep -E '^Done' "$work/$target.log" || echo ok)"
  else
    echo "fuzz target $target failed:"; tail -n 40 "$work/$target.log"; failed=1
  fi
}
# One target per core at a time, so each gets the whole run time on a core of its own; a unit that takes longer
# than 10 s counts as a failure.
for target in "${targets[@]}"; do
  if [ "${#running[@]}" -ge "$JOBS" ]; then finish_one; fi
  mkdir -p "$work/$target"
  # shellcheck disable=SC2086 # the flags are words
  "$ROOT/build/fuzz/fuzz/fuzz_$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -print_final_stats=0 \
    ${fuzz_flags[$target]:-} -artifact_prefix="$work/$target/" "$work/$target" "$ROOT/fuzz/corpus/$target" \
    >"$work/$target.log" 2>&1 &
  running[$!]="$target"
done
while [ "${#running[@]}" -gt 0 ]; do finish_one; done
rm -rf "$work"
[ "$failed" -eq 0 ]
