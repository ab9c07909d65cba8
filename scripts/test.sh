#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the front end's unit tests, the
# native tests, the same tests built with AddressSanitizer + UndefinedBehaviorSanitizer, a
# short fuzzing smoke, and the end-to-end run in headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# JOBS caps parallel work on a shared machine.
jobs=${JOBS:-$(nproc)}

# Front end first: the desktop executable embeds its build output. Then its unit tests.
(cd ui && npm run build && npx vitest run)

# Ninja for a fresh build tree (it keeps both cores busy across targets); an existing tree
# keeps the generator it was made with.
generator() { [[ -f $1/CMakeCache.txt ]] || ! command -v ninja >/dev/null || echo "-GNinja"; }

# Benchmarks are built where someone may run them, not on a CI machine (CI=true), where nothing does.
bench=ON
[[ ${CI:-} == true ]] && bench=OFF

cmake -S . -B build $(generator build) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARINE_BENCH=$bench >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

# The display tests are left out of sanitizer builds, so the desktop is not built there. The
# sanitizers' reports name files and lines, which line tables (-g1) carry at a fraction of the cost.
cmake -S . -B build-asan $(generator build-asan) -DCMAKE_BUILD_TYPE=Debug -DTESSARINE_SANITIZE=ON -DTESSARINE_BENCH=OFF \
  -DTESSARINE_DESKTOP=OFF -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$jobs")

# A short libFuzzer smoke over every reader of outside input (the long runs are bench/fuzz.sh).
FUZZ_JOBS=$jobs bash bench/fuzz.sh 15

# End to end: the test host (build/tessarine-headless) serves that build to headless Chromium.
(cd ui && npm run e2e)
