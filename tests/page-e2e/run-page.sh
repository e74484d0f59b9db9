#!/usr/bin/env bash
# The built page (apps/desktop/dist) in headless Chromium with a fake command channel.
# Screenshots of each state go to <build>/page-e2e/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export PELLIX_BUILD_DIR=${PELLIX_BUILD_DIR:-$here/../../build}
exec node --test --test-concurrency=1 "$here"/*.e2e.test.mjs
