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
  echo "Building Holvenmarsh: the first build takes a few minutes"
  launchers=()
  if command -v ccache >/dev/null 2>&1; then
    launchers=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launchers[@]}" >/dev/null
fi
# The executable and everything it runs (the inventory producer, the window
# module), with the build's progress.
cmake --build "$build" --parallel 3 --target holvenmarsh

# GTK keeps its settings (the file dialogs') in dconf through the session bus;
# without one it tries to start one with dbus-launch, which a desktop without
# a session does not have, and warns at every change. Such a start gets a
# private session bus for the window's lifetime, its services kept quiet.
status=0
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null 2>&1; then
  dbus-run-session --dbus-daemon="$PWD/scripts/session-bus-daemon.sh" -- \
    "$build/holvenmarsh" "$@" || status=$?
else
  "$build/holvenmarsh" "$@" || status=$?
fi
exit "$status"
