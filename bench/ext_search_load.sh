#!/usr/bin/env bash
# Load check of the browser-extension search route: a vault of 10,000 entries, wrk at
# 64 connections for 10 s against /api/search. Reports requests/s, p99 latency and the
# number of non-2xx replies; the target is no errors and p99 <= 250 ms.
#
# Usage: bench/ext_search_load.sh [build-dir]   (default: build-bench)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build-bench}"
ENTRIES=10000
CONNECTIONS=64
DURATION=10s
THREADS=4
PORT="${EXT_LOAD_PORT:-49253}"
SEARCH_URL="https%3A%2F%2Flogin.site7.example%2Fsignin"

if ! command -v wrk >/dev/null; then
  if [ "$(id -u)" = 0 ]; then apt-get install -y wrk; else sudo apt-get install -y wrk; fi
fi

# A build directory that already exists keeps its own settings.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTESSARINE_BENCH=ON -DTESSARINE_DESKTOP=OFF >/dev/null
fi
cmake --build "$BUILD" -j3 --target ext_load_server >/dev/null

WORK="$(mktemp -d)"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

"$BUILD/ext_load_server" "$WORK" "$PORT" "$ENTRIES" >"$WORK/server.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 1 600); do
  grep -q '^ready ' "$WORK/server.out" 2>/dev/null && break
  kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/server.out"; exit 1; }
  sleep 0.1
done
TOKEN="$(awk '/^ready /{print $2}' "$WORK/server.out")"
[ -n "$TOKEN" ] || { echo "server did not start"; cat "$WORK/server.out"; exit 1; }

HITS="$(curl -fsS -H "x-velmo-token: $TOKEN" "http://127.0.0.1:$PORT/api/search?url=$SEARCH_URL" | grep -o '"id":' | wc -l)"
echo "vault: $ENTRIES entries; one search answers $HITS hits"

wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -H "x-velmo-token: $TOKEN" \
  "http://127.0.0.1:$PORT/api/search?url=$SEARCH_URL" | tee "$WORK/wrk.out"

RPS="$(awk '/^Requests\/sec:/{print $2}' "$WORK/wrk.out")"
P99="$(awk '$1=="99%"{print $2}' "$WORK/wrk.out")"
NON2XX="$(awk '/Non-2xx or 3xx responses:/{print $NF}' "$WORK/wrk.out")"
SOCKET_ERRORS="$(awk '/Socket errors:/{sub(/.*Socket errors: /,""); print}' "$WORK/wrk.out")"
echo
echo "requests/s: $RPS"
echo "p99 latency: $P99"
echo "non-2xx: ${NON2XX:-0}"
echo "socket errors: ${SOCKET_ERRORS:-none}"
