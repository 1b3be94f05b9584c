#!/usr/bin/env bash
# Builds everything and runs every test twice: once in a plain build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer. Warnings are errors in both.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

jobs="$(nproc)"
run_build() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" --parallel "$jobs"
  (cd "$dir" && ctest --output-on-failure --parallel "$jobs" --timeout 600)
}

echo "== plain build"
run_build build/release -DCMAKE_BUILD_TYPE=Release
echo "== sanitizer build (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build/sanitize -DHOLVEN_SANITIZE=ON -DHOLVEN_BENCH=OFF

# ThreadSanitizer: the libraries and the test programs of the labels below,
# with address-space randomisation off (TSan maps its shadow memory at fixed
# addresses). Prints how long the stage took.
tsan_labels="shell"
tsan_started="$(date +%s)"
echo "== thread sanitizer build (${tsan_labels})"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLVEN_TSAN=ON -DHOLVEN_BENCH=OFF \
  "-DHOLVEN_TSAN_LABELS=${tsan_labels}" >/dev/null
cmake --build build/tsan --parallel "$jobs"
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1 setarch "$(uname -m)" -R \
  ctest --output-on-failure --parallel "$jobs" --timeout 600)
tsan_seconds=$(( $(date +%s) - tsan_started ))
echo "== thread sanitizer stage: $((tsan_seconds / 60)) min $((tsan_seconds % 60)) s"
# The clang libFuzzer configuration: the broker protocol's decoders and text
# rules, each target run for 30 seconds under ASan + UBSan, two at a time.
run_fuzz() {
  local dir=build/fuzz start=$SECONDS
  echo "== fuzz build (clang 14, libFuzzer + ASan + UBSan)"
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLVEN_FUZZ=ON >/dev/null
  cmake --build "$dir" --parallel "$jobs"
  (cd "$dir" && ctest -L fuzz --output-on-failure --parallel 2)
  awk '/ Testing: / { name = $3 } /^Done [0-9]+ runs/ { print "fuzz: " name ": " $2 " executions" }' \
    "$dir"/Testing/Temporary/LastTest.log
  echo "== fuzz stage took $(( (SECONDS - start) / 60 )) min $(( (SECONDS - start) % 60 )) s"
}
run_fuzz
