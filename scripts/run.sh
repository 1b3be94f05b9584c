#!/usr/bin/env bash
# Runs the desktop application: installs what is missing, builds, serves ui/
# on 127.0.0.1:1420 unless this user already serves it (a running copy), starts
# the application, and when it ends stops the server it started (by pid).
# A port served by another user is refused: the window would show that user's
# page. HOLVEN_BUILD_DIR chooses the build folder (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${HOLVEN_BUILD_DIR:-build/release}"
port=1420

bash scripts/setup.sh
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "Building Holvenmarsh: the first build takes a few minutes"
  launchers=()
  if command -v ccache >/dev/null 2>&1; then
    launchers=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launchers[@]}" >/dev/null
fi
# The executable and everything it runs (the inventory producer), with the build's progress.
cmake --build "$build" --parallel 3 --target holvenmarsh

# The uids of the listeners that accept 127.0.0.1:$port (ss leaves out uid 0).
listener_uids() {
  ss -ltnHe "sport = :$port" | while read -r _ _ _ local _ rest; do
    case "$local" in
      127.0.0.1:$port | 0.0.0.0:$port | "*:$port" | "[::]:$port" | "[::ffff:127.0.0.1]:$port") ;;
      *) continue ;;
    esac
    if [[ "$rest" =~ uid:([0-9]+) ]]; then echo "${BASH_REMATCH[1]}"; else echo 0; fi
  done
}

me="$(id -u)"
owners="$(listener_uids | sort -u)"
server=
if [ -z "$owners" ]; then
  python3 -m http.server "$port" --bind 127.0.0.1 --directory ui >/dev/null 2>&1 &
  server=$!
  trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
  for _ in $(seq 1 100); do
    [ -n "$(listener_uids)" ] && break
    sleep 0.05
  done
elif [ "$owners" != "$me" ]; then
  echo "run: 127.0.0.1:$port is served by another user (uid $(echo "$owners" | grep -vx "$me" | paste -sd, -)); not starting" >&2
  exit 1
fi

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
