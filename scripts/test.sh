#!/usr/bin/env bash
# The whole test suite: the tests in a normal build, again under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, the
# fuzz targets for a bounded time, and korvex-flash built for Windows and run
# under Wine against the simulated device, the Debian package installed and
# checked, and the formatting of the sources.
#
# What is built once serves every step after it: the sanitizer builds take
# korvex-sim and the child-process tests' child from build/ (a sanitizer
# changes neither what the simulated device does nor what the tests check),
# the package step packages build/ as it is, and the Windows step runs
# build/'s Linux programs beside its own.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
export QT_QPA_PLATFORM=offscreen
export jobs="$(nproc)"
passed=0
failed=0
step() {
  local name="$1"; shift
  local start=$SECONDS
  echo "=== $name"
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "=== $name FAILED"; fi
  echo "=== $name: $((SECONDS - start)) s"
}
# The tests wait far more than they compute (protocol pauses, time limits,
# the simulated device), so several run per core.
suite() {
  local build="$1"; shift
  scripts/setup.sh "$build" "$@" &&
    ctest --test-dir "$build" -j"$((jobs * 4))" --output-on-failure
}
# A sanitizer build: its tools from build/, no benchmarks.
sanitized=(-DKORVEX_TOOLS_FROM="$here/build/bin" -DKORVEX_BENCH=OFF)
# Each target starts from what earlier runs kept in tests/fuzz/corpus/<target>/
# and runs for its share of the time. Then what it kept and what this run
# found are merged into the smallest set that covers as much (-merge=1),
# the smallest inputs first up to 64 KiB, and written back there with any
# input that crashed or hung the target (commit them: the plain build's
# <target>_replay tests run every one).
fuzz() {
  # The fuzz targets alone: the readers they drive need no Qt.
  KORVEX_TARGETS="$(cd tests/fuzz && ls ./*_fuzz.cpp | sed 's|^\./||; s|\.cpp$||')" \
    scripts/setup.sh build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKORVEX_FUZZ=ON -DKORVEX_TESTS=OFF -DKORVEX_GUI=OFF -DKORVEX_SANITIZE=address,undefined || return 1
  local ok=0 target name log kept work found merged
  # All targets share one time budget.
  local targets=(build-fuzz/bin/*_fuzz)
  local seconds="${KORVEX_FUZZ_SECONDS:-$((${KORVEX_FUZZ_TOTAL_SECONDS:-170} / ${#targets[@]}))}"
  for target in "${targets[@]}"; do
    name="$(basename "$target")"
    log="build-fuzz/$name.log"
    kept="tests/fuzz/corpus/$name"
    work="build-fuzz/corpus/$name"
    found="build-fuzz/found/$name"
    merged="build-fuzz/merged/$name"
    echo "--- $name"
    rm -rf "$found" "$merged"
    mkdir -p "$kept" "$work" "$found" "$merged"
    if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$found/" \
      "$work" "$kept" >"$log" 2>&1; then
      ok=1
      tail -n 40 "$log"
    fi
    # What the run did: executions, coverage and corpus at its end.
    grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' \
      "$log" || { echo "no statistics from $name"; ok=1; }
    if ! "$target" -merge=1 "$merged" "$kept" "$work" >"build-fuzz/$name.merge.log" 2>&1; then
      echo "merging the corpus of $name failed:"; tail -n 20 "build-fuzz/$name.merge.log"; ok=1
      continue
    fi
    keep_corpus "$merged" "$found" "$kept"
  done
  return $ok
}
# keep_corpus MERGED FOUND KEPT: KEPT becomes the smallest inputs of MERGED
# up to 64 KiB, with the inputs that crashed or hung a target (FOUND's, and
# those KEPT had already).
keep_corpus() {
  local merged="$1" found="$2" kept="$3" total=0 size file
  find "$kept" -maxdepth 1 -type f ! -name 'crash-*' ! -name 'timeout-*' ! -name 'oom-*' \
    ! -name 'leak-*' -delete
  find "$found" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' \
    -o -name 'leak-*' \) -exec cp {} "$kept"/ \;
  while read -r size file; do
    [ $((total + size)) -le 65536 ] || break
    cp "$file" "$kept"/
    total=$((total + size))
  done < <(find "$merged" -maxdepth 1 -type f -printf '%s %p\n' | sort -n -k1,1 -k2,2)
  echo "corpus of $(basename "$kept"): $(find "$kept" -maxdepth 1 -type f | wc -l) inputs, $total bytes"
}

# The house style (.clang-format) on every C++ file of the tree.
formatting() {
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
}

# Built as the Debian package is, so that the package step reuses it.
step "tests" env KORVEX_PACKAGE_BUILD=1 bash -c "$(declare -f suite); suite build"
step "formatting" formatting
step "tests under address and undefined-behaviour sanitizers" \
  env ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$here/tests/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  bash -c "$(declare -f suite); suite build-asan -DKORVEX_SANITIZE=address,undefined $(printf "%q " "${sanitized[@]}")"
step "tests under thread sanitizer" \
  env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$here/tests/tsan.supp" \
  bash -c "$(declare -f suite); suite build-tsan -DKORVEX_SANITIZE=thread $(printf "%q " "${sanitized[@]}")"
step "fuzz targets" fuzz
step "Debian package: build, install, run from the installed files" \
  env KORVEX_INSTALL_BUILD=build scripts/test-install.sh
step "korvex-flash and korvex_gui for Windows under Wine" scripts/test-windows.sh build build-windows

echo "suite: $passed passed, $failed failed in $SECONDS s"
[ "$failed" = 0 ]
