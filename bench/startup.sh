#!/usr/bin/env bash
# Launch to an interactive login screen (its e-mail field in the page) of the desktop
# executable under Xvfb, on a fresh data folder each time. Each launch follows one of the bare
# WebKitGTK window (bench/webkit_floor.sh), so the ratio of each pair is taken under the same load,
# and one of the same bare window loading the product's own page from ui/dist with a stand-in shell:
# the page's own cost, without the native side's.
#   bench/startup.sh [LAUNCHES]      (after the normal build; TESSARINE_EXE to override)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/desktop_session.sh

launches=${1:-7}
exe=$(bench_exe)
bench_floor_build
bench_start_display

# The login screen marks the moment its form is in the page; the mark is read afterwards,
# so the control file's polling does not enter the figure.
wait_for_login="
  const name = 'tessarine:login-ready';
  for (let i = 0; i < 500 && performance.getEntriesByName(name).length === 0; i++)
    await new Promise((r) => setTimeout(r, 20));
  const mark = performance.getEntriesByName(name)[0];
  if (!mark || !document.querySelector('input[type=email]')) throw new Error('no login screen');
  const nav = performance.getEntriesByType('navigation')[0];
  const at = (ms) => performance.timeOrigin + ms;
  return [at(0), at(nav ? nav.domContentLoadedEventEnd : 0), at(mark.startTime)].join(' ');"

# Each line: launch to the page's navigation start (process and web process launch), to the
# document's scripts having run, and to the login form; the last is the figure.
phases=()
# One launch to warm the file cache; it is not counted.
for run in $(seq 0 "$launches"); do
  floor_ms=$(bench_floor_launch "floor$run")
  page_floor_ms=$(bench_floor_launch "pagefloor$run" "$PWD/ui/dist")
  start_ms=$(date +%s%3N)
  bench_launch "data$run"
  marks=""
  for i in $(seq 200); do
    marks=$(page_eval main "$wait_for_login" 15 2>/dev/null) && break
    sleep 0.05
  done
  bench_stop
  [[ -n "$marks" ]] || { echo "launch $run: no login screen" >&2; cat "$bench_dir/data$run.log" >&2; exit 1; }
  ((run == 0)) && continue
  phases+=("$start_ms ${marks//\"/} $floor_ms $page_floor_ms")
done
printf '%s\n' "${phases[@]}" | python3 -c "
import sys
runs = [[float(x) for x in line.split()] for line in sys.stdin.read().splitlines()]
def median(values):
    values = sorted(values)
    return round(values[len(values) // 2])
ready = sorted(round(r[3] - r[0]) for r in runs)
print(f'launch to interactive login screen ({len(ready)} launches): median {median(ready)} ms, min {ready[0]} ms, max {ready[-1]} ms')
floors = sorted(r[4] for r in runs)
ratios = sorted((r[3] - r[0]) / r[4] for r in runs)
print(f'  the bare WebKitGTK window just before each: median {median(floors)} ms; ratio of each pair: median {ratios[len(ratios) // 2]:.2f}, '
      f'min {ratios[0]:.2f}, max {ratios[-1]:.2f}')
page_floors = sorted(r[5] for r in runs)
page_ratios = sorted((r[3] - r[0]) / r[5] for r in runs)
print(f'  the same bare window loading this page, stand-in shell: median {median(page_floors)} ms; ratio of each pair: '
      f'median {page_ratios[len(page_ratios) // 2]:.2f}, min {page_ratios[0]:.2f}, max {page_ratios[-1]:.2f}')
print(f'  medians: launch to page start {median(r[1] - r[0] for r in runs)} ms, page start to scripts run '
      f'{median(r[2] - r[1] for r in runs)} ms, scripts run to login form {median(r[3] - r[2] for r in runs)} ms')
"
