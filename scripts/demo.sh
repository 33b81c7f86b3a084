#!/usr/bin/env bash
# The library at work, from a fresh machine: installs what is missing, builds the example host and
# the publishing tool, publishes a small demo set, serves it on 127.0.0.1 and runs the host twice
# with the same storage roots: first everything downloads, then the local copies answer.
# Everything it makes lands in build/demo (the build) and build/demo-run (cleared first).
set -euo pipefail

cd "$(dirname "$0")/.."

# What building the library, the host and the tool needs (no test or benchmark packages), and
# python3 for the demo set and its server.
source scripts/packages.sh
install_missing_packages "${tovi_build_packages[@]}" python3

build=build/demo
run=build/demo-run
echo "== building tovi-host and tovi-publish in $build =="
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVI_BUILD_TESTS=OFF -DTOVI_BUILD_BENCHMARKS=OFF > /dev/null
cmake --build "$build" --target tovi-host tovi-publish
host_bin="$build/examples/host/tovi-host"
publish_bin="$build/tools/publish/tovi-publish"

# Paths stay relative to the repository, so what the run prints holds on every machine.
rm -rf "$run"
mkdir -p "$run/src"

server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap stop_server EXIT

echo "== writing the demo set in $run/src =="
# Two packages with inner files (one of a few MiB of random bytes, so the bars have something to
# show), a plain file that is not unzipped, and a scene of all three.
python3 - "$run/src" <<'PYTHON'
import json, os, sys
src = sys.argv[1]
def write(relative, data):
    path = os.path.join(src, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
write("skin/colors.txt", b"background #1e1e2e\ntext #cdd6f4\naccent #f38ba8\n")
write("skin/readme.md", b"# Demo skin\nA few colours and a large texture.\n")
write("skin/textures/large.bin", os.urandom(6 * 1024 * 1024))
write("icons/home.svg", b'<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16"/></svg>\n')
write("icons/gear.svg", b'<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><circle cx="8" cy="8" r="7"/></svg>\n')
write("icons/logo.png", os.urandom(48 * 1024))
write("notice.txt", b"Welcome to the Tovi demo.\n")
manifest = {
    "appId": "demo", "target": "app", "environment": "online",
    "resources": [
        {"id": "skin", "version": 1, "folder": "skin", "app_min_ver": "1.0", "app_max_ver": "9.9", "downloadOrder": 2},
        {"id": "icons", "version": 1, "folder": "icons", "downloadOrder": 1},
        {"id": "notice", "version": 1, "file": "notice.txt", "unzip": False},
    ],
    "scenes": [{"id": 42, "resources": ["skin", "icons", "notice"]}],
}
with open(os.path.join(src, "manifest.json"), "w") as f:
    json.dump(manifest, f, indent=2)
PYTHON

# A free port: bound to port 0, read, closed.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
base="http://127.0.0.1:$port"

echo "== publishing it for $base into $run/www =="
"$publish_bin" --manifest "$run/src/manifest.json" --out "$run/www" --base-url "$base"

echo "== serving $run/www at $base =="
python3 -m http.server --bind 127.0.0.1 --directory "$run/www" "$port" > "$run/server.log" 2>&1 &
server_pid=$!
ready=no
for _ in $(seq 100); do
  if python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=1)' \
       "$base/demo/app/online/all.json" 2> /dev/null; then
    ready=yes
    break
  fi
  kill -0 "$server_pid" 2> /dev/null || break
  sleep 0.1
done
if [ "$ready" != yes ]; then
  echo "the demo server did not answer at $base (see $run/server.log)" >&2
  exit 1
fi

host=("$host_bin" --server "$base" --res-root "$run/res" --kv-root "$run/kv" --log "$run/host.log"
      --app-id demo --env online --load skin --batch icons,notice --scene 42)
echo
echo "== first run: nothing is stored locally yet =="
"${host[@]}"
echo
echo "== second run, same roots: the local copies answer =="
"${host[@]}"
echo
echo "The resources are in $run/res, the library's log is $run/host.log."
