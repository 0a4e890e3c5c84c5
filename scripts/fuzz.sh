#!/usr/bin/env bash
# Runs each libFuzzer target of a fuzz build for SECONDS from its seeds in
# tests/fuzz/corpus/<target without _fuzz>, keeping new inputs in BUILD/corpus/<target> and
# any crash, leak or hang in BUILD/artifacts/. Fails on the first finding.
#   scripts/fuzz.sh BUILD SECONDS [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
seconds=$2
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(scenario_fuzz vpd_fuzz region_fuzz procfs_fuzz driver_reply_fuzz)

# Longest input per target: a scenario file, a VPD image, the SMBIOS image
# and memory up to the regions' instances, the driver files, a script of
# reply changes.
max_len() {
  case $1 in
    vpd_fuzz) echo 300 ;;
    procfs_fuzz) echo 8192 ;;
    driver_reply_fuzz) echo 4096 ;;
    *) echo 65536 ;;
  esac
}

mkdir -p "$build/artifacts"
for t in "${targets[@]}"; do
  exe=$build/tests/fuzz/$t
  [ -x "$exe" ] || { echo "fuzz: $exe is not built"; exit 1; }
  mkdir -p "$build/corpus/$t"
  echo "fuzz: $t for ${seconds}s"
  # stdout closed: the library's diagnostic dumps would only slow the run.
  if ! "$exe" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
      -max_len="$(max_len "$t")" -close_fd_mask=1 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t-" \
      "$build/corpus/$t" "tests/fuzz/corpus/${t%_fuzz}" 2> "$build/$t.log"; then
    tail -n 60 "$build/$t.log"
    echo "fuzz: $t found a fault; the input is in $build/artifacts/ (replay: $exe FILE)"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' "$build/$t.log" | tail -n 2 || true
done
echo "fuzz: no findings"
