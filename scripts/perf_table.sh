#!/usr/bin/env bash
# The before/after table of docs/performance.md: the current benchmark
# program (build/bench/orvek_bench) measures the product library built from
# BASE_REV ("before") and the one built from the working tree ("after").
#
#   scripts/perf_table.sh BASE_REV [RUNS]    # RUNS: simulated runs per case (3)
#
# Only the product library is built at BASE_REV, in a temporary worktree; the
# simulated host and the benchmark are today's, so both columns are measured
# the same way. Prints the Markdown table; the raw JSON of both runs stays in
# build/perf/.
set -euo pipefail

base_rev=${1:?usage: scripts/perf_table.sh BASE_REV [RUNS]}
runs=${2:-3}
top=$(git rev-parse --show-toplevel)
cd "$top"
build=${BUILD:-build}
out="$build/perf"
mkdir -p "$out"

base_sha=$(git rev-parse --short "$base_rev^{commit}")
head_sha=$(git rev-parse --short HEAD)
dirty=""
git diff --quiet HEAD -- provider platform common_api agent vpd || dirty=" (with uncommitted changes)"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvek-perf.XXXXXX")
cleanup() {
    git worktree remove --force "$tmp/src" >/dev/null 2>&1 || true
    rm -rf "$tmp"
}
trap cleanup EXIT

echo "perf_table: building the product library at $base_sha" >&2
git worktree add --detach "$tmp/src" "$base_sha" >/dev/null 2>&1
cmake -S "$tmp/src" -B "$tmp/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$tmp/build" -j "$(nproc)" --target orvekcimprovider >/dev/null
before_lib="$tmp/build/liborvekcimprovider.so.1"

echo "perf_table: building the benchmark and the product library at $head_sha$dirty" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target orvek_bench orvekcimprovider >/dev/null
after_lib="$build/liborvekcimprovider.so.1"

for side in before after; do
    lib=${side}_lib
    echo "perf_table: measuring $side (${!lib})" >&2
    "./$build/bench/orvek_bench" --library="${!lib}" --runs="$runs" \
        --benchmark_out="$out/$side.json" --benchmark_out_format=json >/dev/null
done

python3 scripts/perf_table.py "$out/before.json" "$out/after.json" \
    --before-label "$base_sha" --after-label "$head_sha$dirty"
