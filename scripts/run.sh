#!/usr/bin/env bash
# Runs the desktop application: installs what is missing, builds, and starts
# the application, which shows its page from the folder "ui" beside the
# executable itself (no server, no port). HOLVEN_BUILD_DIR chooses the build
# folder (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${HOLVEN_BUILD_DIR:-build/release}"

bash scripts/setup.sh
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --parallel 3 --target holvenmarsh >/dev/null

status=0
"$build/holvenmarsh" "$@" || status=$?
exit "$status"
