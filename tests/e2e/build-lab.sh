#!/usr/bin/env bash
# build-lab.sh [DIR]: configures, builds and installs (into DIR/install) the program whose built-in
# settings point at the test network's servers (tests/e2e/lab-settings.json): an installed
# build, not a development one, with its own core as the installation copy.
# CMAKE_BUILD_PARALLEL_LEVEL bounds the jobs on a shared machine (all its cores otherwise).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-${PELLIX_LAB_BUILD_DIR:-$root/build-lab}}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLIX_DEVELOPMENT_BUILD=OFF \
  -DPELLIX_SETTINGS_FILE="$root/tests/e2e/lab-settings.json" >/dev/null
cmake --build "$dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target pellix pellix-core pellix-firewall pellix-schtasks \
  pellix-srs account_service
cmake --install "$dir" --prefix "$dir/install" >/dev/null
