#!/usr/bin/env bash
# How long the page waits for 10,000 entries: the desktop executable under Xvfb, a vault of
# 10,000 imported entries, timed in the page from invoke('get_entries') to the parsed array.
# Then its peer on the same vault file: the same listing in-process in Node (bench/node_peer,
# installed here on first use, never by the build or CI), checked to give the same answer.
#   bench/page_get_entries.sh [ROUNDS]      (after the normal build; TESSARINE_EXE to override)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/desktop_session.sh

rounds=${1:-15}
exe=$(bench_exe)
password='banco de pruebas 2026'
if [[ ! -d bench/node_peer/node_modules ]]; then
  # Built here against the installed Node's headers: nothing is fetched but the npm packages.
  (cd bench/node_peer && npm_config_build_from_source=true npm_config_nodedir=/usr npm ci --no-audit --no-fund >&2)
fi
bench_start_display
bench_launch data

for i in $(seq 100); do
  page_eval main "return await window.__TESSARINE__.invoke('vault_is_initialized', {});" 5 >/dev/null 2>&1 && break
  sleep 0.1
done

# Entries shaped like the native benchmarks' lived-in vault.
page_eval main "
  const api = window.__TESSARINE__;
  await api.invoke('vault_setup', { password: '$password' });
  const rows = $LIVED_IN_ROWS_JS;
  return await api.invoke('import_entries_csv', { content: rows.join('\n') });" 300 >/dev/null

# The rounds, then the page's own share of them: parsing the same answer, already in the page, as
# one text.
result=$(page_eval main "
  const api = window.__TESSARINE__;
  const times = [];
  let count = 0;
  for (let r = 0; r < $rounds; r++) {
    const t0 = performance.now();
    const list = await api.invoke('get_entries', {});
    times.push(performance.now() - t0);
    count = list.length;
  }
  times.sort((a, b) => a - b);
  const answer = await api.invoke('get_entries', {});
  const text = JSON.stringify(answer);
  let digest = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) digest = Math.imul(digest ^ text.charCodeAt(i), 16777619) >>> 0;
  const parses = [];
  for (let r = 0; r < $rounds; r++) {
    const t0 = performance.now();
    JSON.parse(text);
    parses.push(performance.now() - t0);
  }
  parses.sort((a, b) => a - b);
  return { count, min: times[0], median: times[times.length >> 1], max: times[times.length - 1],
           parse: parses[parses.length >> 1], bytes: text.length, digest,
           titles: [0, 1, answer.length - 1].map((i) => answer[i]?.title) };" 300)
bench_stop
vault_file=$(find "$XDG_DATA_HOME" -name '*.db' -size +1M | head -1)
peer=$(node bench/node_peer/peer.mjs "$vault_file" "$password" "$rounds")
python3 -c "
import json, sys
r, p = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(f\"page get_entries ({r['count']} entries, $rounds rounds): median {r['median']:.1f} ms, min {r['min']:.1f} ms, max {r['max']:.1f} ms\")
print(f\"  parsing the same {r['bytes'] / 1e6:.1f} MB answer already in the page: median {r['parse']:.1f} ms\")
print(f\"node peer (better-sqlite3 + node:crypto, same vault file): median {p['median']:.1f} ms, min {p['min']:.1f} ms, max {p['max']:.1f} ms\")
same = (r['count'], r['titles'], r['digest']) == (p['count'], p['titles'], p['digest'])
print(f\"  same answer as the page: {'yes' if same else 'NO'} ({p['count']} entries, first {p['titles'][0]!r}, last {p['titles'][2]!r})\")
print(f\"  page is {p['median'] / r['median']:.1f}x the peer (median against median)\")
print(f\"  load: {open('/proc/loadavg').read().split()[0]} (1-minute), {len(__import__('os').sched_getaffinity(0))} CPUs allowed\")
sys.exit(0 if same else 1)
" "$result" "$peer"
