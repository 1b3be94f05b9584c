#!/usr/bin/env bash
# Builds everything and runs every test: a plain Release build, the same tree
# under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded test programs
# under ThreadSanitizer, and the clang libFuzzer targets for a fixed time each.
# Warnings are errors in every build. Prints the minutes of each stage.
#
# Each stage's tests wait on disks, engines and windows much of the time, so
# the next stage's build runs beside them at the lowest priority: the tests
# keep the processors whenever they want them, the build takes the rest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

jobs="$(nproc)"
all_started=$SECONDS
stage_started=$SECONDS
stage_name=""
tests_dir=""
background_pid=""
background_dir=""
background_name=""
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

# build_beside_tests <name> <build dir>: builds an already configured tree in
# its own session at the lowest priority, its output kept in <dir>/build.log
# until finish_background_build prints it.
build_beside_tests() {
  background_name="$1"
  background_dir="$2"
  background_started=$SECONDS
  echo "== ${background_name}: building beside the tests, at low priority"
  setsid nice -n 19 cmake --build "$background_dir" --parallel "$jobs" >"$background_dir/build.log" 2>&1 &
  background_pid=$!
}
# finish_background_build: waits for the build, prints its output and fails
# the run (in that build's stage) when the build failed.
finish_background_build() {
  stage "$background_name"
  local rc=0
  wait "$background_pid" || rc=$?
  background_pid=""
  cat "$background_dir/build.log"
  local s=$(( SECONDS - background_started ))
  echo "== ${background_name}: built in $(( s / 60 )) min $(( s % 60 )) s (beside the tests before it)"
  return "$rc"
}
# A failed or interrupted run ends the build it started, and only that one.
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
# information and heavy optimisation: they are built once, run once.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1")
tsan_labels=$(sed -n 's/^set(HOLVEN_TSAN_LABELS "\(.*\)")$/\1/p' CMakeLists.txt)

stage "setup (packages)"
bash scripts/setup.sh
stage_done "setup"

stage "plain build (Release)"
configure build/release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release --parallel "$jobs"
stage_done "plain build"

configure build/sanitize "${sanitizer_flags[@]}" -DHOLVEN_SANITIZE=ON -DHOLVEN_BENCH=OFF
build_beside_tests "sanitizer build (ASan + UBSan)" build/sanitize
stage "plain tests"
run_tests build/release ctest --output-on-failure --parallel "$jobs" --timeout 600
stage_done "plain tests"

finish_background_build
# ThreadSanitizer: the libraries and the test programs of the labels listed
# in HOLVEN_TSAN_LABELS (CMakeLists.txt).
configure build/tsan "${sanitizer_flags[@]}" -DHOLVEN_TSAN=ON -DHOLVEN_BENCH=OFF
build_beside_tests "thread sanitizer build (${tsan_labels})" build/tsan
# The root rows labelled plain_only ran in the plain stage (tests/CMakeLists.txt
# says which and why). The page walks skip themselves in sanitizer builds (they walk the page's
# scripts, which no sanitizer instruments); the page's rows that drive the
# window's own C++ (file dialogs, repeated clicks) run here too.
stage "sanitizer tests (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests build/sanitize ctest --output-on-failure --parallel "$jobs" --timeout 600 -LE plain_only
stage_done "sanitizer tests"

finish_background_build
# The clang libFuzzer configuration: the broker protocol's decoders and text
# rules.
CC=clang-14 CXX=clang++-14 configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLVEN_FUZZ=ON
build_beside_tests "fuzz build (clang 14, libFuzzer + ASan + UBSan)" build/fuzz
# Address-space randomisation off: ThreadSanitizer maps its shadow memory at
# fixed addresses.
stage "thread sanitizer tests (${tsan_labels})"
TSAN_OPTIONS=halt_on_error=1 run_tests build/tsan setarch "$(uname -m)" -R \
  ctest --output-on-failure --parallel "$jobs" --timeout 600 -LE plain_only
stage_done "thread sanitizer tests"

finish_background_build
# Each fuzz target runs for 30 seconds under ASan + UBSan, two at a time.
stage "fuzz runs"
run_tests build/fuzz ctest -L fuzz --output-on-failure --parallel 2
awk '/ Testing: / { name = $3 } /^Done [0-9]+ runs/ { print "fuzz: " name ": " $2 " executions" }' \
  build/fuzz/Testing/Temporary/LastTest.log
stage_done "fuzz runs"

s=$(( SECONDS - all_started ))
echo "== all stages took $(( s / 60 )) min $(( s % 60 )) s"
