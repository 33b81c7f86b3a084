#!/usr/bin/env bash
# The long randomised round: the whole library (default downloader, zip extractor, key-value storage,
# our configuration client) against a fault-injecting server on 127.0.0.1, with single, batch and
# scene loads, cancels, facade destruction and library restarts at random moments. It checks that
# every load ends exactly once, that nothing hangs, that nothing half-written is left under the
# storage roots and nothing is made outside them, that every resource loads and verifies once the
# server is right again, and that no thread or server is left.
#
# CI runs a short round of the same test (40 loads) in every suite; this runs 1000 in the plain build.
#
#   scripts/reliability.sh [--loads N] [--seed S] [--build-dir DIR]
#
#   --loads N       number of loads (default 1000)
#   --seed S        the round's seed (default: the test's own constant); a failure prints the seed
#                   that replays its round (the actions, not the threads' interleaving)
#   --build-dir DIR plain build directory to configure and build in (default build/plain)
#
# TOVI_RANDOM_REUSE_PARAM=1 in the environment makes every restart reuse one parameter object.
# Needs the packages that scripts/test.sh installs.
set -euo pipefail

cd "$(dirname "$0")/.."
loads=1000
seed=""
dir=build/plain
while [ $# -gt 0 ]; do
  case "$1" in
    --loads) shift; loads="$1" ;;
    --seed) shift; seed="$1" ;;
    --build-dir) shift; dir="$1" ;;
    *) echo "usage: $0 [--loads N] [--seed S] [--build-dir DIR]" >&2; exit 2 ;;
  esac
  shift
done
case "$loads" in ''|*[!0-9]*) echo "--loads needs a number" >&2; exit 2 ;; esac
case "$seed" in *[!0-9]*) echo "--seed needs a number" >&2; exit 2 ;; esac

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVI_SANITIZER=
cmake --build "$dir" --target tovi_reliability_tests -j "$(nproc)"

export TOVI_RANDOM_LOADS="$loads"
if [ -n "$seed" ]; then export TOVI_RANDOM_SEED="$seed"; fi
export TOVI_TEST_HELPER_DIR="$PWD/$dir/tests/helpers"
exec "$dir/tests/tovi_reliability_tests" --gtest_filter='RandomRound.*'
