#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (with ASan+UBSan) into build-fuzz/
# and runs each for a short while: FUZZ_SECONDS per target (default 20).
# FUZZ_TARGETS="sense flash_id" runs only those. The seeds of each target are
# in fuzz/corpus/<target>/ (fuzz/make-seeds.py writes them); what the fuzzer
# adds grows in build-fuzz/corpus/<target>/. Exits non-zero on the first
# target that finds a crash, a leak or a broken rule.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
seconds="${FUZZ_SECONDS:-20}"
# name and longest input
all=(config_image:70000 ini:4096 language:8192 sense:64 flash_id:256 recorded:20000
     reformat:16384 sim_profile:4096 flash_types_import:8192 fat_copy:400)
selected=()
for entry in "${all[@]}"; do
  if [ -z "${FUZZ_TARGETS:-}" ] || [[ " ${FUZZ_TARGETS} " == *" ${entry%%:*} "* ]]; then
    selected+=("$entry")
  fi
done
[ ${#selected[@]} -gt 0 ] || { echo "fuzz.sh: no target named in FUZZ_TARGETS=${FUZZ_TARGETS}" >&2; exit 2; }

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
CXX=clang++ cmake -S . -B build-fuzz "${launcher[@]}" -G Ninja -DKVX_BUILD_FUZZ=ON -DKVX_BUILD_TESTS=OFF \
  -DKVX_BUILD_UI=OFF -DKVX_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
for entry in "${selected[@]}"; do targets+=("fuzz_${entry%%:*}"); done
ninja -C build-fuzz -j"${KVX_JOBS:-2}" "${targets[@]}"

for entry in "${selected[@]}"; do
  name=${entry%%:*}
  maxlen=${entry##*:}
  mkdir -p "build-fuzz/corpus/$name"
  seeds=("fuzz/corpus/$name")
  [ "$name" = language ] && seeds+=(share/Lang)
  echo "fuzz.sh: $name for ${seconds}s"
  "build-fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len="$maxlen" -print_final_stats=0 \
    -artifact_prefix="build-fuzz/$name-" "build-fuzz/corpus/$name" "${seeds[@]}"
done
