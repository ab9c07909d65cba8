#!/usr/bin/env bash
# Runs every libFuzzer target for SECONDS under AddressSanitizer + UndefinedBehaviorSanitizer,
# after replaying the kept regression inputs; fails on any finding.
#   bench/fuzz.sh SECONDS [TARGET…]
# Corpora grow in build-fuzz/corpus/<target> (seeded from fuzz/corpus/<target>); findings
# are left in build-fuzz/findings/<target>/ and belong in fuzz/regressions/<target>/ once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: bench/fuzz.sh SECONDS [TARGET…]}
shift
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-$(( $(nproc) > 4 ? 4 : $(nproc) ))}

# Ninja for a fresh tree, as in the test command.
generator=()
[[ -f $build/CMakeCache.txt ]] || ! command -v ninja >/dev/null || generator=(-GNinja)
# Line tables (-g1) are what a finding's stack trace needs.
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DTESSARINE_FUZZ=ON -DTESSARINE_TESTS=OFF -DTESSARINE_BENCH=OFF -DTESSARINE_DESKTOP=OFF \
  -DTESSARINE_TEST_HOST=OFF >/dev/null
mapfile -t all < <(for f in fuzz/*_fuzz.cpp; do basename "$f" .cpp; done)
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_target() {
  local target=$1 corpus="$build/corpus/$1" findings="$build/findings/$1" log="$build/logs/$1.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  cp -n fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
  echo 1 >"$build/logs/$target.status"
  if compgen -G "fuzz/regressions/$target/*" >/dev/null; then
    "$build/fuzz/$target" -runs=0 fuzz/regressions/"$target"/* >"$log" 2>&1 || { echo "$target: a kept regression input fails again (see $log)"; return 1; }
  fi
  if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >>"$log" 2>&1; then
    local runs cov
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1 || true)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
    echo 0 >"$build/logs/$target.status"
    printf '%-24s ok   %10s runs  cov %6s  corpus %5s\n' "$target" "${runs:-?}" "${cov:-?}" "$(ls "$corpus" | wc -l)"
  else
    echo "$target: FINDING (see $log and $findings/)"
    return 1
  fi
}

for target in "${targets[@]}"; do
  while (( $(jobs -rp | wc -l) >= jobs )); do wait -n || true; done
  run_target "$target" &
done
wait || true
failed=0
for target in "${targets[@]}"; do
  [[ "$(cat "$build/logs/$target.status" 2>/dev/null)" == 0 ]] || failed=1
done
exit $failed
