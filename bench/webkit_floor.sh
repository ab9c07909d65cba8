#!/usr/bin/env bash
# The floor for bench/startup.sh: launch of a bare WebKitGTK window to a one-input page being
# in place, under the same private display and session as the desktop benchmarks.
#   bench/webkit_floor.sh [LAUNCHES]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/desktop_session.sh

launches=${1:-7}
bench_floor_build
bench_start_display

times=()
# One launch to warm the file cache; it is not counted.
for run in $(seq 0 "$launches"); do
  ms=$(bench_floor_launch "floor$run")
  ((run == 0)) && continue
  times+=("$ms")
done
printf '%s\n' "${times[@]}" | sort -n | python3 -c "
import sys
t = [int(x) for x in sys.stdin.read().split()]
print(f'bare WebKitGTK window to a one-input page ({len(t)} launches): median {t[len(t)//2]} ms, min {t[0]} ms, max {t[-1]} ms')
"
