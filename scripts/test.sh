#!/usr/bin/env bash
# Installs what is missing, then configures, builds and runs every test in three suites: plain,
# AddressSanitizer+UndefinedBehaviorSanitizer, and ThreadSanitizer; a fourth, the fuzz suite, builds
# the fuzz programs (clang) and runs every fuzz target for 10 seconds (scripts/fuzz.sh).
# "--suite plain|asan|tsan|fuzz" runs one suite alone.
set -euo pipefail

cd "$(dirname "$0")/.."
suites=(plain asan tsan fuzz)
while [ $# -gt 0 ]; do
  case "$1" in
    --suite) shift; suites=("$1") ;;
    *) echo "usage: $0 [--suite plain|asan|tsan|fuzz]" >&2; exit 2 ;;
  esac
  shift
done

source scripts/packages.sh
install_missing_packages "${tovi_packages[@]}"

jobs=$(nproc)
for suite in "${suites[@]}"; do
  if [ "$suite" = fuzz ]; then
    # Builds the fuzz programs alone (clang) and runs each target briefly; longer runs: scripts/fuzz.sh.
    echo "== fuzz suite =="
    scripts/fuzz.sh --seconds 10
    continue
  fi
  case "$suite" in
    plain) sanitizer="" ;;
    asan) sanitizer="address" ;;
    tsan) sanitizer="thread" ;;
    *) echo "unknown suite: $suite" >&2; exit 2 ;;
  esac
  dir="build/$suite"
  echo "== $suite suite =="
  # The benchmarks are built (and run by hand) in the plain suite only.
  benchmarks=OFF
  [ "$suite" = plain ] && benchmarks=ON
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVI_SANITIZER="$sanitizer" \
        -DTOVI_BUILD_BENCHMARKS="$benchmarks"
  cmake --build "$dir" -j "$jobs"
  # Sanitizer failures must fail the run; leaks count.
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan-suppressions.txt" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
done
