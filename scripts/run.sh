#!/usr/bin/env bash
# Installs what is missing, builds, and starts the desktop application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The executable embeds the front end's build output.
(cd ui && npm run build >/dev/null)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

# Without a configured backend, the stand-in serves the built-in address for this run; its
# accounts and signing secret persist so that a signed-in vault still works next time.
BACKEND_PORT=54321
backend_pid=""
stop_backend() {
  if [[ -n "$backend_pid" ]]; then
    kill "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$BACKEND_PORT") 2>/dev/null; }
if [[ -z "${TESSARINE_SUPABASE_URL:-}" ]] && ! port_open; then
  state_dir="${XDG_STATE_HOME:-$HOME/.local/state}/tessarine-backend"
  mkdir -p "$state_dir" && chmod 700 "$state_dir"
  if [[ ! -s "$state_dir/jwt-secret" ]]; then
    (umask 077 && head -c 32 /dev/urandom | base64 >"$state_dir/jwt-secret")
  fi
  TESSARINE_BACKEND_JWT_SECRET="$(cat "$state_dir/jwt-secret")" \
    ./build/tools/backend/tessarine-backend --port "$BACKEND_PORT" --data "$state_dir/state.json" &
  backend_pid=$!
  trap stop_backend EXIT
  trap 'exit 130' INT TERM
  for _ in $(seq 100); do
    port_open && break
    kill -0 "$backend_pid" 2>/dev/null || { echo "tessarine-backend did not start" >&2; exit 1; }
    sleep 0.1
  done
fi

# While the stand-in serves (started here or by an earlier run), the breach check stays on it.
if [[ -z "${TESSARINE_SUPABASE_URL:-}" ]]; then
  export TESSARINE_PWNED_URL="${TESSARINE_PWNED_URL:-http://127.0.0.1:$BACKEND_PORT/pwned}"
fi
./build/tessarine
