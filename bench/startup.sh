#!/usr/bin/env bash
# Launch to an interactive login screen (its e-mail field in the page) of the desktop
# executable under Xvfb, on a fresh data folder each time.
#   bench/startup.sh [LAUNCHES]      (after the normal build; TESSARINE_EXE to override)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/desktop_session.sh

launches=${1:-7}
exe=$(bench_exe)
bench_start_display

# The login screen marks the moment its form is in the page; the mark is read afterwards,
# so the control file's polling does not enter the figure.
wait_for_login="
  const name = 'tessarine:login-ready';
  for (let i = 0; i < 500 && performance.getEntriesByName(name).length === 0; i++)
    await new Promise((r) => setTimeout(r, 20));
  const mark = performance.getEntriesByName(name)[0];
  if (!mark || !document.querySelector('input[type=email]')) throw new Error('no login screen');
  return performance.timeOrigin + mark.startTime;"

times=()
# One launch to warm the file cache; it is not counted.
for run in $(seq 0 "$launches"); do
  start_ms=$(date +%s%3N)
  bench_launch "data$run"
  ready_ms=""
  for i in $(seq 200); do
    ready_ms=$(page_eval main "$wait_for_login" 15 2>/dev/null) && break
    sleep 0.05
  done
  bench_stop
  [[ -n "$ready_ms" ]] || { echo "launch $run: no login screen" >&2; cat "$bench_dir/data$run.log" >&2; exit 1; }
  ((run == 0)) && continue
  times+=("$(python3 -c "print(round($ready_ms - $start_ms))")")
done
printf '%s\n' "${times[@]}" | sort -n | python3 -c "
import sys
t = [int(x) for x in sys.stdin.read().split()]
print(f'launch to interactive login screen ({len(t)} launches): median {t[len(t)//2]} ms, min {t[0]} ms, max {t[-1]} ms')
"
