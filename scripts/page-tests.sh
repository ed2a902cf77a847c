#!/usr/bin/env bash
# Browser tests of the application window's page: installs the pinned test dependencies and runs
# them with Node's test runner against Debian's Chromium (package `chromium`). Screenshots go to
# build/page-artifacts/.
set -euo pipefail
source "$(dirname "$0")/common.sh"

CHROMIUM="${PAGE_TEST_CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$CHROMIUM" ]; then
  echo "page tests: $CHROMIUM is missing (apt-get install chromium)" >&2
  exit 1
fi
if ! command -v npm >/dev/null || ! node -e 'process.exit(+process.versions.node.split(".")[0] >= 20 ? 0 : 1)'; then
  echo "page tests: Node.js 20 or later with npm is needed" >&2
  exit 1
fi

cd "$ROOT/apps/client/web/tests"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
npm ci --no-audit --no-fund --loglevel=error
rm -rf "$ROOT/build/page-artifacts"
node --test --test-reporter=spec --test-concurrency="${PAGE_TEST_JOBS:-4}" ./*.test.mjs
