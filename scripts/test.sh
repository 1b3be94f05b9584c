#!/usr/bin/env bash
# Builds everything and runs every test: a plain Release build, the same tree
# under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded test programs
# under ThreadSanitizer, and the clang libFuzzer targets for a fixed time each.
# Warnings are errors in every build. Prints the minutes of each stage.
#
# The builds after the first run one after another at the lowest priority
# beside the tests, each stage's tests starting once its build is done: the
# tests keep the processors whenever they want them, the builds take the rest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

jobs="$(nproc)"
all_started=$SECONDS
stage_started=$SECONDS
stage_name=""
tests_dir=""
background_pid=""
background_started=0
stage() {
  stage_started=$SECONDS
  stage_name="$*"
  tests_dir=""
  echo "== $*"
}
# A red run ends with its stage and the names of the failed tests, after
# ctest's own summary (which stays as ctest prints it).
report_failure() {
  local rc=$?
  stop_background_build
  [ "$rc" -eq 0 ] && return
  echo "== FAILED in stage: ${stage_name:-before the first stage} (exit ${rc})"
  local failed="${tests_dir:+${tests_dir}/Testing/Temporary/LastTestsFailed.log}"
  if [ -n "$failed" ] && [ -s "$failed" ]; then
    echo "== failed tests:"
    sed 's/^[0-9]*:/==   /' "$failed"
  elif [ -z "$tests_dir" ]; then
    echo "== (the failure came before its tests ran: see the build output above)"
  fi
}
trap report_failure EXIT
# run_tests <build dir> <ctest arguments...>: ctest in that tree, remembered
# for the closing report.
run_tests() {
  tests_dir="$1"; shift
  rm -f "$tests_dir/Testing/Temporary/LastTestsFailed.log"
  (cd "$tests_dir" && "$@")
}
stage_done() {
  local s=$(( SECONDS - stage_started ))
  echo "== $1 took $(( s / 60 )) min $(( s % 60 )) s"
}

# build_beside_tests <build dir>...: builds already configured trees one
# after another, in a session of their own at the lowest priority. Each
# tree's output goes to <dir>/build.log and its exit status to <dir>/build.rc
# when it is done; a failed build ends the chain.
build_beside_tests() {
  local dir
  for dir in "$@"; do rm -f "$dir/build.rc"; done
  background_started=$(date +%s)
  # setsid starts a scheduling group of its own where the kernel groups by
  # session (autogroup), and a group shares the processors evenly with the
  # tests' group whatever its processes' nice: the group itself is lowered too.
  setsid nice -n 19 bash -c '
    echo 19 >/proc/self/autogroup 2>/dev/null || true
    for dir in "$@"; do
      rc=0
      cmake --build "$dir" --parallel "'"$jobs"'" >"$dir/build.log" 2>&1 || rc=$?
      echo "$rc" >"$dir/build.rc"
      [ "$rc" -eq 0 ] || exit "$rc"
    done' chain "$@" &
  background_pid=$!
}
# background_priority <nice>: the build chain's processes and its scheduling
# group at that priority. Raising it needs root (as in CI); elsewhere the
# chain keeps its lowest priority.
background_priority() {
  [ -n "$background_pid" ] || return 0
  local pid
  for pid in $(ps -o pid= -s "$background_pid" 2>/dev/null); do
    renice -n "$1" -p "$pid" >/dev/null 2>&1 || true
  done
  echo "$1" >"/proc/$background_pid/autogroup" 2>/dev/null || true
}
# finish_background_build <name> <build dir>: waits for that tree's build,
# prints its output, and fails the run in that build's stage if it failed.
finish_background_build() {
  stage "$1"
  local dir="$2"
  # No tests run while we wait: the chain builds at normal priority until this
  # tree is done (on a busy machine the lowest priority gets next to nothing,
  # and the run would wait for other people's work), then goes back down for
  # the tests of this stage.
  background_priority 0
  while [ ! -f "$dir/build.rc" ]; do
    local state
    state="$(ps -o stat= -p "$background_pid" 2>/dev/null || true)"
    if [ -z "$state" ] || [[ "$state" == Z* ]]; then
      echo "== the build chain ended before building $dir"
      return 1
    fi
    sleep 1
  done
  background_priority 19
  cat "$dir/build.log"
  # When the build ended, not when the tests before it let us look.
  local s=$(( $(stat -c %Y "$dir/build.rc") - background_started ))
  local w=$(( SECONDS - stage_started ))
  echo "== $1: ready $(( s / 60 )) min $(( s % 60 )) s after the chain started (built beside the tests); waited $(( w / 60 )) min $(( w % 60 )) s for it"
  return "$(cat "$dir/build.rc")"
}
# A failed or interrupted run ends the builds it started, and only those.
stop_background_build() {
  if [ -n "$background_pid" ]; then
    kill -- "-$background_pid" 2>/dev/null || true
    wait "$background_pid" 2>/dev/null || true
    background_pid=""
  fi
}
configure() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

# Sanitizer builds keep line tables for their reports but skip full debug
# information and most optimisation: they are built once, run once (-Og
# compiles the instrumented libraries in a fifth less time than -O1, and
# their tests run a tenth slower).
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-Og -g1")
tsan_labels=$(sed -n 's/^set(HOLVEN_TSAN_LABELS "\(.*\)")$/\1/p' CMakeLists.txt)

stage "setup (packages)"
bash scripts/setup.sh
stage_done "setup"

stage "plain build (Release)"
configure build/release -DCMAKE_BUILD_TYPE=Release
# What the tests run; the benchmarks are built last in the chain below.
cmake --build build/release --parallel "$jobs" --target holven_tests
stage_done "plain build"

configure build/sanitize "${sanitizer_flags[@]}" -DHOLVEN_SANITIZE=ON -DHOLVEN_BENCH=OFF
# ThreadSanitizer: the libraries and the test programs of the labels listed
# in HOLVEN_TSAN_LABELS (CMakeLists.txt).
configure build/tsan "${sanitizer_flags[@]}" -DHOLVEN_TSAN=ON -DHOLVEN_BENCH=OFF
# The clang libFuzzer configuration: the broker protocol's decoders and text
# rules.
CC=clang-14 CXX=clang++-14 configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLVEN_FUZZ=ON
echo "== the sanitizer, thread sanitizer, fuzz and benchmark builds run beside the tests from here, at low priority"
build_beside_tests build/sanitize build/tsan build/fuzz build/release

stage "plain tests"
run_tests build/release ctest --output-on-failure --parallel "$jobs" --timeout 600
stage_done "plain tests"

finish_background_build "sanitizer build (ASan + UBSan)" build/sanitize
# The root rows labelled plain_only ran in the plain stage (tests/CMakeLists.txt
# says which and why). The page walks skip themselves in sanitizer builds
# (they walk the page's scripts, which no sanitizer instruments); the page's
# rows that drive the window's own C++ (file dialogs, repeated clicks) run
# here too.
stage "sanitizer tests (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests build/sanitize ctest --output-on-failure --parallel "$jobs" --timeout 600 -LE plain_only
stage_done "sanitizer tests"

finish_background_build "thread sanitizer build (${tsan_labels})" build/tsan
# Address-space randomisation off: ThreadSanitizer maps its shadow memory at
# fixed addresses.
stage "thread sanitizer tests (${tsan_labels})"
TSAN_OPTIONS=halt_on_error=1 run_tests build/tsan setarch "$(uname -m)" -R \
  ctest --output-on-failure --parallel "$jobs" --timeout 600 -LE plain_only
stage_done "thread sanitizer tests"

finish_background_build "fuzz build (clang 14, libFuzzer + ASan + UBSan)" build/fuzz
# Each fuzz target runs for 30 seconds under ASan + UBSan, two at a time.
stage "fuzz runs"
run_tests build/fuzz ctest -L fuzz --output-on-failure --parallel 2
awk '/ Testing: / { name = $3 } /^Done [0-9]+ runs/ { print "fuzz: " name ": " $2 " executions" }' \
  build/fuzz/Testing/Temporary/LastTest.log
stage_done "fuzz runs"

# The rest of the plain tree: the benchmarks (built, not run).
finish_background_build "benchmark build (Release)" build/release
wait "$background_pid"
background_pid=""
stage_done "benchmark build"

s=$(( SECONDS - all_started ))
echo "== all stages took $(( s / 60 )) min $(( s % 60 )) s"
