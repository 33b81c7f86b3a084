#!/usr/bin/env bash
# Builds the libFuzzer programs (tests/fuzz/targets/NAME.cpp -> tovi_fuzz_NAME, clang with
# AddressSanitizer+UndefinedBehaviorSanitizer) in build/fuzz and runs each target for a while, all
# targets at once. Exits non-zero when any target crashed, naming the target and the input.
#
#   scripts/fuzz.sh [--seconds N] [--fork N] [target ...]
#
#   --seconds N   how long each target runs (default 60)
#   --fork N      N worker processes per target (libFuzzer -fork; default: one process); with it a
#                 crash is saved and the target goes on fuzzing until its time is up
#   target        names as in tests/fuzz/targets/ (default: every target)
#
# Running longer: give more seconds and workers, e.g. one hour of the store target on 8 cores:
#   scripts/fuzz.sh --seconds 3600 --fork 8 ostra_files
# The corpus grows in build/fuzz/corpus/NAME/ (a copy: tests/fuzz/corpus is never written) and is
# kept between runs; delete that folder to start from the seeds again. Crash inputs are saved in
# build/fuzz/crashes/NAME/; a fixed crash's input belongs in tests/fuzz/regressions/NAME/, where
# the regression test (tovi_fuzz_tests) replays it in every suite. Reproduce one with
#   build/fuzz/tests/fuzz/tovi_fuzz_NAME build/fuzz/crashes/NAME/crash-...
#
# A target's longest input is the "// max_len: N" line of its source (default 4096).
set -euo pipefail

cd "$(dirname "$0")/.."
seconds=60
fork=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) shift; seconds="$1" ;;
    --fork) shift; fork="$1" ;;
    -h|--help) sed -n '2,24p' "$0"; exit 0 ;;
    -*) echo "usage: $0 [--seconds N] [--fork N] [target ...]" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
case "$seconds" in ''|*[!0-9]*) echo "--seconds needs a whole number" >&2; exit 2 ;; esac
case "$fork" in ''|*[!0-9]*) echo "--fork needs a whole number" >&2; exit 2 ;; esac

if [ ${#targets[@]} -eq 0 ]; then
  for source in tests/fuzz/targets/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
for name in "${targets[@]}"; do
  [ -f "tests/fuzz/targets/$name.cpp" ] || { echo "no fuzz target $name (tests/fuzz/targets/$name.cpp)" >&2; exit 2; }
done

source scripts/packages.sh

# What the library needs to build, and clang with its fuzzer runtime.
packages=(cmake ninja-build pkg-config libssl-dev zlib1g-dev libminizip-dev libcpp-httplib-dev
          nlohmann-json3-dev libabsl-dev libisal-dev)
command -v clang++ >/dev/null 2>&1 || packages+=(clang)
install_missing_packages "${packages[@]}"

probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
links_fuzzer() {
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    > "$probe_dir/probe.cpp"
  clang++ -fsanitize=fuzzer "$probe_dir/probe.cpp" -o "$probe_dir/probe" >/dev/null 2>&1
}
if ! links_fuzzer; then
  major=$(clang++ -dumpversion | cut -d. -f1)
  install_packages "libclang-rt-$major-dev"
  links_fuzzer || { echo "clang++ cannot link -fsanitize=fuzzer" >&2; exit 1; }
fi

dir=build/fuzz
jobs=$(nproc)
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVI_SANITIZER=address \
  -DTOVI_BUILD_FUZZERS=ON -DTOVI_BUILD_TESTS=OFF -DTOVI_BUILD_TOOLS=OFF -DTOVI_BUILD_BENCHMARKS=OFF >/dev/null
programs=()
for name in "${targets[@]}"; do programs+=("tovi_fuzz_$name"); done
cmake --build "$dir" -j "$jobs" --target "${programs[@]}"

# The targets' scratch folders: tmpfs when there is one, so the store's flushes cost nothing.
scratch_tmp=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_tmp=/dev/shm; fi

marker="$dir/fuzz-run-started"
touch "$marker"
pids=()
for name in "${targets[@]}"; do
  corpus="$dir/corpus/$name"
  crashes="$dir/crashes/$name"
  mkdir -p "$corpus" "$crashes" "$dir/logs"
  [ -d "tests/fuzz/corpus/$name" ] && cp -n "tests/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
  seeds=("$corpus")
  [ -d "tests/fuzz/regressions/$name" ] && seeds+=("tests/fuzz/regressions/$name")
  max_len=$(sed -n 's|^// max_len: \([0-9][0-9]*\)$|\1|p' "tests/fuzz/targets/$name.cpp" | head -n 1)
  options=(-max_total_time="$seconds" -max_len="${max_len:-4096}" -timeout=30 -print_final_stats=1
           -artifact_prefix="$crashes/")
  [ "$fork" -gt 0 ] && options+=(-fork="$fork" -ignore_crashes=1)
  echo "== $name: ${seconds}s, max_len ${max_len:-4096}"
  TMPDIR="$scratch_tmp" "$dir/tests/fuzz/tovi_fuzz_$name" "${options[@]}" "${seeds[@]}" \
    > "$dir/logs/$name.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  name="${targets[$i]}"
  status=0
  wait "${pids[$i]}" || status=$?
  new_inputs=$(find "$dir/crashes/$name" -type f -newer "$marker" | sort)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/logs/$name.log" | awk '{s += $1} END {print s + 0}')
  # With -fork the workers print no totals; the last status line counts them all.
  if [ "$runs" -eq 0 ]; then
    runs=$(sed -n 's/^#\([0-9][0-9]*\):.*/\1/p' "$dir/logs/$name.log" | tail -n 1)
    runs=${runs:-0}
  fi
  if [ "$status" -ne 0 ] || [ -n "$new_inputs" ]; then
    failed=1
    echo "FAILED: $name (exit $status, $runs inputs run); log: $dir/logs/$name.log" >&2
    grep -E "^(==[0-9]+==ERROR|SUMMARY|fuzz check failed|  input)" "$dir/logs/$name.log" | head -n 20 >&2 || true
    for input in $new_inputs; do echo "  crash input: $input" >&2; done
  else
    echo "ok: $name ($runs inputs run)"
  fi
done
exit "$failed"
