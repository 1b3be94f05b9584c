#!/usr/bin/env bash
# Builds everything and runs every test: a plain Release build, the same tree
# under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded test programs
# under ThreadSanitizer, and the clang libFuzzer targets for a fixed time each.
# Warnings are errors in every build. Prints the minutes of each stage.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

jobs="$(nproc)"
all_started=$SECONDS
stage_started=$SECONDS
stage_name=""
tests_dir=""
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

# Sanitizer builds keep line tables for their reports but skip full debug
# information and heavy optimisation: they are built once, run once.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1")

# build_and_test <build dir> <cmake arguments...> [-- <more ctest arguments...>]
build_and_test() {
  local dir="$1"; shift
  local configure=() more=()
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do configure+=("$1"); shift; done
  [ "$#" -gt 0 ] && shift && more=("$@")
  cmake -S . -B "$dir" -G Ninja "${configure[@]}" >/dev/null
  cmake --build "$dir" --parallel "$jobs"
  run_tests "$dir" ctest --output-on-failure --parallel "$jobs" --timeout 600 "${more[@]}"
}

stage "setup (packages)"
bash scripts/setup.sh
stage_done "setup"

stage "plain build (Release)"
build_and_test build/release -DCMAKE_BUILD_TYPE=Release
stage_done "plain build"

# The page walks skip themselves in sanitizer builds (they walk the page's
# scripts, which no sanitizer instruments); the page's rows that drive the
# window's own C++ (file dialogs, repeated clicks) run here too.
stage "sanitizer build (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build/sanitize "${sanitizer_flags[@]}" -DHOLVEN_SANITIZE=ON -DHOLVEN_BENCH=OFF
stage_done "sanitizer build"

# ThreadSanitizer: the libraries and the test programs of the labels listed
# in HOLVEN_TSAN_LABELS (CMakeLists.txt), with address-space randomisation off
# (TSan maps its shadow memory at fixed addresses).
tsan_labels=$(sed -n 's/^set(HOLVEN_TSAN_LABELS "\(.*\)")$/\1/p' CMakeLists.txt)
stage "thread sanitizer build (${tsan_labels})"
cmake -S . -B build/tsan -G Ninja "${sanitizer_flags[@]}" -DHOLVEN_TSAN=ON -DHOLVEN_BENCH=OFF >/dev/null
cmake --build build/tsan --parallel "$jobs"
TSAN_OPTIONS=halt_on_error=1 run_tests build/tsan setarch "$(uname -m)" -R \
  ctest --output-on-failure --parallel "$jobs" --timeout 600
stage_done "thread sanitizer build"

# The clang libFuzzer configuration: the broker protocol's decoders and text
# rules, each target run for 30 seconds under ASan + UBSan, two at a time.
stage "fuzz build (clang 14, libFuzzer + ASan + UBSan)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLVEN_FUZZ=ON >/dev/null
cmake --build build/fuzz --parallel "$jobs"
run_tests build/fuzz ctest -L fuzz --output-on-failure --parallel 2
awk '/ Testing: / { name = $3 } /^Done [0-9]+ runs/ { print "fuzz: " name ": " $2 " executions" }' \
  build/fuzz/Testing/Temporary/LastTest.log
stage_done "fuzz stage"

s=$(( SECONDS - all_started ))
echo "== all stages took $(( s / 60 )) min $(( s % 60 )) s"
