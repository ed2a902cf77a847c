#!/usr/bin/env bash
# The main job: set up, build, and run what the project has so far.
set -euo pipefail
source "$(dirname "$0")/common.sh"
bash "$ROOT/scripts/setup.sh"

configure_build build/release -DCMAKE_BUILD_TYPE=Release -DQUIRN_TESTS=OFF -DQUIRN_BENCH=ON

echo "== protocol micro-benchmarks"
"$ROOT/build/release/bench/quirn_micro_bench" --benchmark_min_time=0.2

echo "== engine start and stop against the stand-in engine"
"$ROOT/build/release/bench/quirn_telk_bench" 20
