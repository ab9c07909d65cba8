#!/usr/bin/env bash
# How long the page waits for 10,000 entries: the desktop executable under Xvfb, a vault of
# 10,000 imported entries, timed in the page from invoke('get_entries') to the parsed array.
# Beside it, round by round, its peer on the same vault file: the same listing in-process in Node
# (bench/node_peer, installed here on first use, never by the build or CI), checked to give the
# same answer.
#   bench/page_get_entries.sh [ROUNDS]      (after the normal build; TESSARINE_EXE to override)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/desktop_session.sh

rounds=${1:-35}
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

# The peer reads the same vault file beside the running executable (the store is in WAL mode, so
# a reader never waits). The rounds go in blocks, the page's then the peer's, each block's rounds
# back to back: a pair of blocks is taken under the same load, which on a shared machine moves both
# by more than the difference between runs. The first round of each of the page's blocks comes
# after the page sat idle while the peer ran, as a person's first list does, and is shown apart.
vault_file=$(find "$XDG_DATA_HOME" -name '*.db' -size +1M | head -1)
coproc PEER { exec node bench/node_peer/peer.mjs "$vault_file" "$password"; }
read -r ready <&"${PEER[0]}"
[[ "$ready" == ready ]] || { echo "node peer: $ready" >&2; exit 1; }
# A first call, not counted, as the peer's own warms it.
page_eval main "await window.__TESSARINE__.invoke('get_entries', {}); return 0;" 60 >/dev/null
per_block=5
blocks=()
for b in $(seq $(((rounds + per_block - 1) / per_block))); do
  page_ms=$(page_eval main "
    const times = [];
    for (let r = 0; r < $per_block; r++) {
      const t0 = performance.now();
      await window.__TESSARINE__.invoke('get_entries', {});
      times.push(performance.now() - t0);
    }
    return times.join(' ');" 60)
  echo "$per_block" >&"${PEER[1]}"
  read -r peer_ms <&"${PEER[0]}"
  blocks+=("${page_ms//\"/} | $peer_ms")
done
echo end >&"${PEER[1]}"
read -r peer <&"${PEER[0]}"

# The page's own share: parsing the same answer, already in the page, as one text.
result=$(page_eval main "
  const answer = await window.__TESSARINE__.invoke('get_entries', {});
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
  return { count: answer.length, parse: parses[parses.length >> 1], bytes: text.length, digest,
           titles: [0, 1, answer.length - 1].map((i) => answer[i]?.title) };" 300)
bench_stop
python3 -c "
import json, sys
r, p = json.loads(sys.argv[1]), json.loads(sys.argv[2])
blocks = [[[float(x) for x in side.split()] for side in line.split('|')] for line in sys.argv[3].splitlines()]
median = lambda xs: sorted(xs)[len(xs) // 2]
page = [t for a, _ in blocks for t in a]
peer = [t for _, b in blocks for t in b]
ratios = [median(b) / median(a) for a, b in blocks]
after_pause, warm = [a[0] for a, _ in blocks], [t for a, _ in blocks for t in a[1:]]
print(f\"page get_entries ({r['count']} entries, {len(page)} rounds): median {median(page):.1f} ms, min {min(page):.1f} ms, max {max(page):.1f} ms\")
print(f\"  a block's first round, after a pause: median {median(after_pause):.1f} ms; the rounds after it, back to back: median {median(warm):.1f} ms\")
print(f\"  parsing the same {r['bytes'] / 1e6:.1f} MB answer already in the page: median {r['parse']:.1f} ms\")
print(f\"node peer (better-sqlite3 + node:crypto, same vault file, {len(peer)} rounds in blocks after the page's): median {median(peer):.1f} ms, min {min(peer):.1f} ms, max {max(peer):.1f} ms\")
same = (r['count'], r['titles'], r['digest']) == (p['count'], p['titles'], p['digest'])
print(f\"  same answer as the page: {'yes' if same else 'NO'} ({p['count']} entries, first {p['titles'][0]!r}, last {p['titles'][2]!r})\")
print(f\"  page is {median(ratios):.1f}x the peer (median of {len(blocks)} pairs of blocks; min {min(ratios):.1f}x, max {max(ratios):.1f}x; medians' ratio {median(peer) / median(page):.1f}x)\")
print(f\"  load: {open('/proc/loadavg').read().split()[0]} (1-minute), {len(__import__('os').sched_getaffinity(0))} CPUs allowed\")
sys.exit(0 if same else 1)
" "$result" "$peer" "$(printf '%s\n' "${blocks[@]}")"
