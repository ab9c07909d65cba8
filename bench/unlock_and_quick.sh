#!/usr/bin/env bash
# What a person waits for once the vault holds 10,000 entries and nothing is left to sync, on the
# desktop executable under Xvfb, against the stand-in backend:
#   unlock submitted on the unlock screen → the first entry row in the main window, beside the
#     unlock command alone (its key derivations) in the same round;
#   quick access: shortcut → its list ready, the first time (the window is built) and when shown
#     again, beside the main window's launch → interactive login form of the same run.
#   bench/unlock_and_quick.sh [ROUNDS]      (after the normal build; TESSARINE_EXE to override)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/desktop_session.sh

rounds=${1:-7}
exe=$(bench_exe)
email=banco@example.com
master='banco de pruebas 2026'
bench_start_display

build/tools/backend/tessarine-backend --port 0 --autoconfirm --quiet >"$bench_dir/backend.out" 2>"$bench_dir/backend.log" &
bench_pids+=($!)
backend=""
for i in $(seq 100); do
  backend=$(sed -n 's/.*ready on \(http:[^ ]*\).*/\1/p' "$bench_dir/backend.out")
  [[ -n "$backend" ]] && break
  sleep 0.05
done
[[ -n "$backend" ]] || { echo "the stand-in did not start" >&2; cat "$bench_dir/backend.log" >&2; exit 1; }
# The account the sign-in finds: its login password is the client's derivation of the master password.
python3 - "$backend" "$email" "$master" <<'EOF'
import base64, hashlib, json, os, sys, urllib.request
url, email, master = sys.argv[1:]
login = base64.b64encode(hashlib.pbkdf2_hmac('sha256', master.encode(), f'{email.lower()}tessarine-auth-v1!'.encode(), 100000, 32)).decode()
salt = base64.b64encode(os.urandom(16)).decode()
body = {'email': email, 'password': login, 'confirmed': True, 'user_metadata': {'enc_salt': salt},
        'profile': {'enc_salt': salt, 'display_name': ''}}
request = urllib.request.Request(f'{url}/__control/accounts', json.dumps(body).encode(), {'content-type': 'application/json'})
urllib.request.urlopen(request).read()
EOF
export TESSARINE_SUPABASE_URL=$backend TESSARINE_WORKER_URL=$backend/worker
export TESSARINE_MEDIA_URL=$backend/media/upload TESSARINE_PWNED_URL=$backend/pwned

# One line to the executable's control file, once it has taken any line before.
control() {
  local i
  for i in $(seq 500); do [[ -e "$TESSARINE_TEST_CONTROL" ]] || break; sleep 0.01; done
  printf '%s\n' "$1" >"$TESSARINE_TEST_CONTROL.tmp"
  mv "$TESSARINE_TEST_CONTROL.tmp" "$TESSARINE_TEST_CONTROL"
  for i in $(seq 500); do [[ -e "$TESSARINE_TEST_CONTROL" ]] || break; sleep 0.01; done
}

launch_ms=$(date +%s%3N)
bench_launch data
login_ms=""
for i in $(seq 200); do
  login_ms=$(page_eval main "
    for (let i = 0; i < 500 && performance.getEntriesByName('tessarine:login-ready').length === 0; i++)
      await new Promise((r) => setTimeout(r, 20));
    return performance.timeOrigin + performance.getEntriesByName('tessarine:login-ready')[0].startTime;" 15 2>/dev/null) && break
  sleep 0.05
done
[[ -n "$login_ms" ]] || { echo "no login screen" >&2; cat "$bench_dir/data.log" >&2; exit 1; }

# Signed in through the login form, 10,000 entries imported and sent, so the unlocks below find
# nothing to sync.
page_eval main "
  const type = (input, text) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  type(document.querySelector('input[type=email]'), '$email');
  type(document.querySelector('input[type=password]'), '$master');
  document.querySelector('input[type=email]').form.requestSubmit();
  for (let i = 0; i < 1500 && !document.querySelector('[data-tour=search]'); i++) await new Promise((r) => setTimeout(r, 20));
  if (!document.querySelector('[data-tour=search]')) throw new Error('no main window after signing in');
  const api = window.__TESSARINE__;
  await api.invoke('vault_set_setting', { key: 'tutorial_seen', value: 'true' });
  const rows = $LIVED_IN_ROWS_JS;
  await api.invoke('import_entries_csv', { content: rows.join('\n') });
  await api.invoke('trigger_sync', {});
  return null;" 600 >/dev/null

# Each round: the unlock command alone (locked again after), then through the unlock screen, to the
# first frame with the main window (its search field) and the first with an entry row.
unlock_rounds=()
for r in $(seq "$rounds"); do
  control 'tray lock'
  unlock_rounds+=("$(page_eval main "
    const api = window.__TESSARINE__;
    const field = () => document.querySelector('input[type=password]');
    for (let i = 0; i < 500 && !field(); i++) await new Promise((r) => setTimeout(r, 10));
    if (!field()) throw new Error('no unlock screen');
    const c0 = performance.now();
    await api.invoke('vault_restore_session', { password: '$master' });
    const command = performance.now() - c0;
    await api.invoke('vault_lock', {});
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field(), '$master');
    field().dispatchEvent(new Event('input', { bubbles: true }));
    const form = field().form;
    let screen = 0;
    const row = new Promise((resolve) => {
      const seen = () => document.querySelector('[data-entry-item]');
      const frame = () => {
        if (!screen && document.querySelector('[data-tour=search]')) screen = performance.now();
        if (seen()) resolve(performance.now());
        else requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
    const t0 = performance.now();
    form.requestSubmit();
    const t1 = await row;
    return [command, t1 - t0, (screen || t1) - t0];" 120)")
done

# Quick access, built by the first press, then hidden and shown again by the next two.
quick_rounds=()
for r in $(seq "$rounds"); do
  shown=$(date +%s%3N)
  control shortcut
  ready=$(page_eval quickaccess "
    const name = 'tessarine:quick-ready';
    for (let i = 0; i < 1000 && performance.getEntriesByName(name).length === 0; i++) await new Promise((r) => setTimeout(r, 5));
    const marks = performance.getEntriesByName(name);
    if (marks.length === 0) throw new Error('quick access never ready');
    const at = performance.timeOrigin + marks[marks.length - 1].startTime;
    performance.clearMarks(name);
    return at;" 60 2>/dev/null || true)
  for i in $(seq 50); do [[ -n "$ready" ]] && break; sleep 0.1
    ready=$(page_eval quickaccess "
      const marks = performance.getEntriesByName('tessarine:quick-ready');
      if (marks.length === 0) throw new Error('not yet');
      const at = performance.timeOrigin + marks[marks.length - 1].startTime;
      performance.clearMarks('tessarine:quick-ready');
      return at;" 5 2>/dev/null || true)
  done
  [[ -n "$ready" ]] || { echo "quick access never ready" >&2; cat "$bench_dir/data.log" >&2; exit 1; }
  quick_rounds+=("$shown $ready")
  control shortcut
  sleep 0.3
done
bench_stop

python3 - "$launch_ms" "$login_ms" "${#unlock_rounds[@]}" "${unlock_rounds[@]}" "${quick_rounds[@]}" <<'EOF'
import json, sys
launch, login, n = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
unlocks = [json.loads(x) for x in sys.argv[4:4 + n]]
quick = [[float(v) for v in x.split()] for x in sys.argv[4 + n:]]
median = lambda v: sorted(v)[len(v) // 2]
command, screen = median([u[0] for u in unlocks]), median([u[1] for u in unlocks])
extra = median([u[1] - u[0] for u in unlocks])
main_window = median([u[2] for u in unlocks])
print(f'unlock submitted → first entry row ({n} rounds): median {screen:.0f} ms; the unlock command alone {command:.0f} ms; '
      f'the rest {extra:.0f} ms (median of each round\'s difference); the main window (before its rows) at {main_window:.0f} ms')
main = login - launch
first = quick[0][1] - quick[0][0]
again = median([q[1] - q[0] for q in quick[1:]]) if len(quick) > 1 else float('nan')
print(f'quick access: shortcut → list ready {first:.0f} ms the first time (window built), median {again:.0f} ms when shown again '
      f'({len(quick) - 1} rounds); main window launch → login form {main:.0f} ms in this run; ratio first/main {first / main:.2f}')
EOF
