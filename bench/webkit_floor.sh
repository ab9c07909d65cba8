#!/usr/bin/env bash
# The floor for bench/startup.sh: launch of a bare WebKitGTK window to a one-input page being
# in place, under the same private display and session as the desktop benchmarks.
#   bench/webkit_floor.sh [LAUNCHES]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/desktop_session.sh

launches=${1:-7}
floor_exe="$bench_dir/webkit_floor"
# shellcheck disable=SC2046
cc -O2 -o "$floor_exe" bench/webkit_floor.c $(pkg-config --cflags --libs webkit2gtk-4.1)
bench_start_display

# The renderer the desktop executable chooses: without a render node it can open, WebKit runs
# without its DMA-BUF renderer (which otherwise probes the GPU in both processes).
if [[ -z "${WEBKIT_DISABLE_DMABUF_RENDERER:-}" ]]; then
  usable=0
  for node in /dev/dri/renderD*; do [[ -r "$node" && -w "$node" ]] && usable=1; done
  ((usable)) || export WEBKIT_DISABLE_DMABUF_RENDERER=1
fi

times=()
# One launch to warm the file cache; it is not counted.
for run in $(seq 0 "$launches"); do
  export XDG_DATA_HOME="$bench_dir/data$run"
  mkdir -p "$XDG_DATA_HOME"
  start_ms=$(date +%s%3N)
  ready_ms=$(timeout 30 "$floor_exe" 2>"$bench_dir/floor$run.log" | head -1)
  [[ -n "$ready_ms" ]] || { echo "launch $run: no page" >&2; cat "$bench_dir/floor$run.log" >&2; exit 1; }
  ((run == 0)) && continue
  times+=("$(python3 -c "print(round($ready_ms - $start_ms))")")
done
printf '%s\n' "${times[@]}" | sort -n | python3 -c "
import sys
t = [int(x) for x in sys.stdin.read().split()]
print(f'bare WebKitGTK window to a one-input page ({len(t)} launches): median {t[len(t)//2]} ms, min {t[0]} ms, max {t[-1]} ms')
"
