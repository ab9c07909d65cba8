#!/usr/bin/env bash
# Memory of the desktop executable at its login screen beside the bare WebKitGTK window at its
# one-input page, every process of each counted (the web and network processes too): resident,
# anonymous resident and proportional set sizes, read from /proc a second after each is ready.
#   bench/memory.sh [LAUNCHES]      (after the normal build; TESSARINE_EXE to override)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/desktop_session.sh

launches=${1:-3}
exe=$(bench_exe)
bench_floor_build
bench_start_display

# Rss, RssAnon and Pss in kB summed over process $1 and its descendants.
tree_memory() {
  python3 - "$1" <<'PY'
import os, sys
root = int(sys.argv[1])
children = {}
for pid in filter(str.isdigit, os.listdir('/proc')):
    try:
        ppid = int(open(f'/proc/{pid}/stat').read().rsplit(')', 1)[1].split()[1])
    except OSError:
        continue
    children.setdefault(ppid, []).append(int(pid))
todo, total = [root], {'Rss': 0, 'RssAnon': 0, 'Pss': 0}
while todo:
    pid = todo.pop()
    todo += children.get(pid, [])
    try:
        for line in open(f'/proc/{pid}/status'):
            key = line.split(':')[0]
            if key in ('VmRSS', 'RssAnon'): total['Rss' if key == 'VmRSS' else key] += int(line.split()[1])
        for line in open(f'/proc/{pid}/smaps_rollup'):
            if line.startswith('Pss:'): total['Pss'] += int(line.split()[1])
    except OSError:
        pass
print(total['Rss'], total['RssAnon'], total['Pss'])
PY
}

rows=()
for run in $(seq "$launches"); do
  export XDG_DATA_HOME="$bench_dir/floor$run"
  mkdir -p "$XDG_DATA_HOME"
  FLOOR_STAY=1 "$floor_exe" >"$bench_dir/floor$run.out" 2>"$bench_dir/floor$run.log" &
  floor_pid=$!
  bench_pids+=("$floor_pid")
  for i in $(seq 300); do [[ -s "$bench_dir/floor$run.out" ]] && break; sleep 0.05; done
  sleep 1
  floor=$(tree_memory "$floor_pid")
  kill "$floor_pid"; wait "$floor_pid" 2>/dev/null || true

  bench_launch "data$run"
  for i in $(seq 200); do
    page_eval main "
      for (let i = 0; i < 500 && performance.getEntriesByName('tessarine:login-ready').length === 0; i++)
        await new Promise((r) => setTimeout(r, 20));
      return performance.getEntriesByName('tessarine:login-ready').length;" 15 >/dev/null 2>&1 && break
    sleep 0.05
  done
  sleep 1
  app=$(tree_memory "$app_pid")
  bench_stop
  rows+=("$floor $app")
done
printf '%s\n' "${rows[@]}" | python3 -c "
import sys
runs = [[int(x) / 1024 for x in line.split()] for line in sys.stdin.read().splitlines()]
median = lambda i: sorted(r[i] for r in runs)[len(runs) // 2]
names = ['resident', 'anonymous resident', 'proportional']
print(f'memory, every process counted ({len(runs)} launches, medians in MB): desktop executable at its login screen / bare WebKitGTK window')
for i, name in enumerate(names):
    print(f'  {name}: {median(i + 3):.0f} / {median(i):.0f} (ratio {median(i + 3) / median(i):.2f})')
"
