#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test in stages:
#   plain  the plain build and its suite, with the kernel rig
#   asan   the suite under ASan+UBSan
#   tsan   the suite under TSan
#   fuzz   every libFuzzer target for a short while (scripts/fuzz.sh)
#   package  the Debian package, built and checked (scripts/check-package.sh)
# Every stage runs even when an earlier one failed (a stage whose build fails
# has failed); the end prints one line per stage and exits non-zero when any
# failed. KVX_QUICK=1 runs only the plain stage (a fast local loop; CI always
# runs them all).
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_suite() {
  local dir="$1"
  shift
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 600 "$@")
}

stage_deps() { bash scripts/install-deps.sh --test; }
stage_plain() { bash scripts/build.sh && run_suite build; }
stage_asan() {
  bash scripts/build.sh asan &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_suite build-asan -LE rig
}
stage_tsan() {
  bash scripts/build.sh tsan &&
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_suite build-tsan -LE rig
}
stage_fuzz() { bash scripts/fuzz.sh; }
stage_package() { bash scripts/check-package.sh; }

stages=(deps plain)
[ "${KVX_QUICK:-0}" = "1" ] || stages+=(asan tsan fuzz package)

summary=()
passed=0
failed=0
for stage in "${stages[@]}"; do
  echo "=== stage $stage"
  began=$(date +%s)
  # A subshell with -e: the first failing command ends this stage only.
  (set -e; "stage_$stage")
  rc=$?
  took=$(( $(date +%s) - began ))
  if [ "$rc" -eq 0 ]; then
    result=PASS; passed=$((passed + 1))
  else
    result=FAIL; failed=$((failed + 1))
  fi
  echo "=== stage $stage: $result (${took} s)"
  summary+=("$(printf '%-6s %s %6d s' "$stage" "$result" "$took")")
done

echo
echo "summary:"
printf '  %s\n' "${summary[@]}"
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
