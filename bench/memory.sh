#!/usr/bin/env bash
# Memory of the desktop executable at its login screen beside the bare WebKitGTK window at its
# one-input page and at the product's own login page, every process of each counted (the web and
# network processes too): resident, anonymous resident and proportional set sizes, read from /proc
# a second after each is ready.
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

# Memory of the bare window on data folder $1, a second after its page is ready; with $2 set to
# the front end's dist/ folder it loads the product's own page (see bench/webkit_floor.c).
floor_memory() {
  export XDG_DATA_HOME="$bench_dir/$1"
  mkdir -p "$XDG_DATA_HOME"
  FLOOR_STAY=1 FLOOR_PAGE=${2:-} "$floor_exe" >"$bench_dir/$1.out" 2>"$bench_dir/$1.log" &
  local floor_pid=$! i
  bench_pids+=("$floor_pid")
  for i in $(seq 300); do [[ -s "$bench_dir/$1.out" ]] && break; sleep 0.05; done
  sleep 1
  tree_memory "$floor_pid"
  kill "$floor_pid"; wait "$floor_pid" 2>/dev/null || true
}

rows=()
for run in $(seq "$launches"); do
  floor=$(floor_memory "floor$run")
  page_floor=$(floor_memory "pagefloor$run" "$PWD/ui/dist")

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
  rows+=("$floor $app $page_floor")
done
printf '%s\n' "${rows[@]}" | python3 -c "
import sys
runs = [[int(x) / 1024 for x in line.split()] for line in sys.stdin.read().splitlines()]
median = lambda i: sorted(r[i] for r in runs)[len(runs) // 2]
names = ['resident', 'anonymous resident', 'proportional']
print(f'memory, every process counted ({len(runs)} launches, medians in MB): desktop executable at its login screen / '
      f'bare WebKitGTK window at a one-input page / the same window at this login page with a stand-in shell')
for i, name in enumerate(names):
    print(f'  {name}: {median(i + 3):.0f} / {median(i):.0f} / {median(i + 6):.0f} '
          f'(ratios {median(i + 3) / median(i):.2f} and {median(i + 3) / median(i + 6):.2f})')
"
