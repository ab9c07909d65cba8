# Sourced by the desktop benchmarks: a private Xvfb and D-Bus session, the test build of the
# desktop executable on a fresh data folder, and page scripts run through its control file.
# Set TESSARINE_EXE to choose the executable; the default is the test build in build/.

bench_dir=$(mktemp -d /tmp/tessarine-bench.XXXXXX)
bench_pids=()

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${bench_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$bench_dir"
}
trap bench_cleanup EXIT

bench_exe() {
  if [[ -n "${TESSARINE_EXE:-}" ]]; then echo "$TESSARINE_EXE"; return; fi
  local candidate
  for candidate in build/tessarine-test build/tessarine; do
    [[ -x "$candidate" ]] && { echo "$candidate"; return; }
  done
  echo "no desktop executable in build/ (build it first)" >&2
  return 1
}

bench_start_display() {
  Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp 9>"$bench_dir/display" 2>"$bench_dir/xvfb.log" &
  bench_pids+=($!)
  local i
  for i in $(seq 100); do [[ -s "$bench_dir/display" ]] && break; sleep 0.05; done
  export DISPLAY=":$(head -1 "$bench_dir/display")"
  dbus-daemon --session --nofork --print-address=9 9>"$bench_dir/bus" 2>"$bench_dir/dbus.log" &
  bench_pids+=($!)
  for i in $(seq 100); do [[ -s "$bench_dir/bus" ]] && break; sleep 0.05; done
  export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$bench_dir/bus")
  export GDK_BACKEND=x11 NO_AT_BRIDGE=1 HOME="$bench_dir" XDG_RUNTIME_DIR="$bench_dir/run"
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
}

# Starts the executable on data folder $1; its pid is in $app_pid.
bench_launch() {
  export XDG_DATA_HOME="$bench_dir/$1"
  export TESSARINE_TEST_CONTROL="$bench_dir/$1.ctl"
  mkdir -p "$XDG_DATA_HOME"
  "$exe" >"$bench_dir/$1.log" 2>&1 &
  app_pid=$!
  bench_pids+=("$app_pid")
}

bench_stop() {
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
}

# Runs the body of an async function in window $1 and prints its JSON result; waits up to $3
# seconds (default 60). Fails when the page answers with an error. The control file takes one
# command a line, so the body is joined into one line.
page_eval() {
  local label=$1 body=${2//$'\n'/ } wait_s=${3:-60} out="$bench_dir/eval.$RANDOM$RANDOM"
  printf 'eval %s %s %s\n' "$label" "$out" "$body" >"$TESSARINE_TEST_CONTROL.tmp"
  mv "$TESSARINE_TEST_CONTROL.tmp" "$TESSARINE_TEST_CONTROL"
  local i
  for i in $(seq $((wait_s * 50))); do
    if [[ -f "$out" ]]; then
      local text
      text=$(cat "$out")
      rm -f "$out"
      [[ "$text" == ok\ * ]] || { echo "page script failed: $text" >&2; return 1; }
      echo "${text#ok }"
      return 0
    fi
    sleep 0.02
  done
  echo "page script did not answer in ${wait_s}s" >&2
  return 1
}

# The bare WebKitGTK window of bench/webkit_floor.c, built into the bench folder, with the renderer
# the desktop executable chooses: without a render node it can open, WebKit runs without its
# DMA-BUF renderer (which otherwise probes the GPU in both processes).
bench_floor_build() {
  floor_exe="$bench_dir/webkit_floor"
  # shellcheck disable=SC2046
  cc -O2 -o "$floor_exe" bench/webkit_floor.c $(pkg-config --cflags --libs webkit2gtk-4.1)
  if [[ -z "${WEBKIT_DISABLE_DMABUF_RENDERER:-}" ]]; then
    local usable=0 node
    for node in /dev/dri/renderD*; do [[ -r "$node" && -w "$node" ]] && usable=1; done
    ((usable)) || export WEBKIT_DISABLE_DMABUF_RENDERER=1
  fi
}

# One launch of the floor on data folder $1; prints the milliseconds to its input being in place.
# With $2 set to the front end's dist/ folder, the floor loads the product's own page and the
# figure runs to its login form.
bench_floor_launch() {
  export XDG_DATA_HOME="$bench_dir/$1"
  mkdir -p "$XDG_DATA_HOME"
  local start_ms ready_ms
  start_ms=$(date +%s%3N)
  ready_ms=$(FLOOR_PAGE=${2:-} timeout 30 "$floor_exe" 2>"$bench_dir/$1.log" | head -1)
  [[ -n "$ready_ms" ]] || { echo "floor launch $1: no page" >&2; cat "$bench_dir/$1.log" >&2; return 1; }
  python3 -c "print(round($ready_ms - $start_ms))"
}

# Page code for 10,000 CSV rows shaped like the native benchmarks' lived-in vault, header first: an
# expression for the benchmarks' page_eval scripts.
LIVED_IN_ROWS_JS="(() => {
  const rows = ['title,username,password,url,notes,category'];
  for (let i = 0; i < 10000; i++) {
    const notes = i % 3 === 0 ? 'Preguntas de seguridad: primera mascota; ciudad natal. Cuenta abierta en ' + (2000 + i % 25) : '';
    rows.push(['Cuenta ' + i + ' de servicio ' + (i % 97), 'usuario.' + i + '@correo.example', 'Xk9#mP2\$vL' + i + 'qR7!',
               'https://login.servicio' + (i % 500) + '.example.com/accounts/signin?continue=%2F' + i, notes,
               i % 4 === 0 ? 'Trabajo' : 'General'].join(','));
  }
  return rows;
})()"
