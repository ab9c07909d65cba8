#!/usr/bin/env bash
# How long the page waits for 10,000 entries: the desktop executable under Xvfb, a vault of
# 10,000 imported entries, timed in the page from invoke('get_entries') to the parsed array.
#   bench/page_get_entries.sh [ROUNDS]      (after the normal build; TESSARINE_EXE to override)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/desktop_session.sh

rounds=${1:-15}
exe=$(bench_exe)
bench_start_display
bench_launch data

for i in $(seq 100); do
  page_eval main "return await window.__TESSARINE__.invoke('vault_is_initialized', {});" 5 >/dev/null 2>&1 && break
  sleep 0.1
done

# Entries shaped like the native benchmarks' lived-in vault.
page_eval main "
  const api = window.__TESSARINE__;
  await api.invoke('vault_setup', { password: 'banco de pruebas 2026' });
  const rows = ['title,username,password,url,notes,category'];
  for (let i = 0; i < 10000; i++) {
    const notes = i % 3 === 0 ? 'Preguntas de seguridad: primera mascota; ciudad natal. Cuenta abierta en ' + (2000 + i % 25) : '';
    rows.push(['Cuenta ' + i + ' de servicio ' + (i % 97), 'usuario.' + i + '@correo.example', 'Xk9#mP2\$vL' + i + 'qR7!',
               'https://login.servicio' + (i % 500) + '.example.com/accounts/signin?continue=%2F' + i, notes,
               i % 4 === 0 ? 'Trabajo' : 'General'].join(','));
  }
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
  const text = JSON.stringify(await api.invoke('get_entries', {}));
  const parses = [];
  for (let r = 0; r < $rounds; r++) {
    const t0 = performance.now();
    JSON.parse(text);
    parses.push(performance.now() - t0);
  }
  parses.sort((a, b) => a - b);
  return { count, min: times[0], median: times[times.length >> 1], max: times[times.length - 1],
           parse: parses[parses.length >> 1], bytes: text.length };" 300)
bench_stop
python3 -c "
import json, sys
r = json.loads(sys.argv[1])
print(f\"page get_entries ({r['count']} entries, $rounds rounds): median {r['median']:.1f} ms, min {r['min']:.1f} ms, max {r['max']:.1f} ms\")
print(f\"  parsing the same {r['bytes'] / 1e6:.1f} MB answer already in the page: median {r['parse']:.1f} ms\")
" "$result"
