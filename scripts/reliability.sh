#!/usr/bin/env bash
# The long randomised rounds: the whole library (default downloader, zip extractor, key-value
# storage, our configuration client) against a fault-injecting server on 127.0.0.1.
#  - random: single, batch and scene loads, cancels, facade destruction and library restarts at
#    random moments, against transport faults. It checks that every load ends exactly once, that
#    nothing hangs, that nothing half-written is left under the storage roots and nothing is made
#    outside them, that every resource loads and verifies once the server is right again, and that
#    no thread or server is left.
#  - hostile: the same kinds of load against a server whose items, bodies and packages lie at
#    random (another resource's id, closed items, wrong digests, unusable versions, damaged or
#    climbing zip entries...) beside its transport faults. It checks that every load ends exactly
#    once, that no load succeeds without a model of its id whose files match their digests, that
#    nothing is made outside the roots, and that an honest server afterwards loads everything again.
#
# CI runs short rounds of the same tests (40 and 60 loads) in every suite; this runs 1000 loads of
# each in the plain build.
#
#   scripts/reliability.sh [--round random|hostile|both] [--loads N] [--seed S] [--build-dir DIR]
#
#   --round R       which round to run (default both)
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
round=both
while [ $# -gt 0 ]; do
  case "$1" in
    --round) shift; round="$1" ;;
    --loads) shift; loads="$1" ;;
    --seed) shift; seed="$1" ;;
    --build-dir) shift; dir="$1" ;;
    *) echo "usage: $0 [--round random|hostile|both] [--loads N] [--seed S] [--build-dir DIR]" >&2; exit 2 ;;
  esac
  shift
done
case "$round" in
  random) filter='RandomRound.*' ;;
  hostile) filter='HostileRound.*' ;;
  both) filter='RandomRound.*:HostileRound.*' ;;
  *) echo "--round is random, hostile or both" >&2; exit 2 ;;
esac
case "$loads" in ''|*[!0-9]*) echo "--loads needs a number" >&2; exit 2 ;; esac
case "$seed" in *[!0-9]*) echo "--seed needs a number" >&2; exit 2 ;; esac

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVI_SANITIZER=
cmake --build "$dir" --target tovi_reliability_tests -j "$(nproc)"

export TOVI_RANDOM_LOADS="$loads"
if [ -n "$seed" ]; then export TOVI_RANDOM_SEED="$seed"; fi
export TOVI_TEST_HELPER_DIR="$PWD/$dir/tests/helpers"
exec "$dir/tests/tovi_reliability_tests" --gtest_filter="$filter"
