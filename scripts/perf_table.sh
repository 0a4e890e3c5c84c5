#!/usr/bin/env bash
# The before/after table of docs/performance.md: the current benchmark
# program (build/bench/orvek_bench) measures the product library built from
# BASE_REV ("before") and the one built from the working tree ("after").
#
#   scripts/perf_table.sh BASE_REV [RUNS]    # RUNS: simulated runs per case (3)
#
# Only the product library is built at BASE_REV, from a temporary worktree
# into build/perf/base-SHA (kept, and reused by the next call); the simulated
# host and the benchmark are today's, so both columns are measured the same
# way. Prints the Markdown tables; the raw JSON of both runs stays in
# build/perf/. The heap cases run 100,000 polls on the native host and
# 10,000 on the mixed one (its legacy card makes the host's own work per
# poll far larger).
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

base_build="$out/base-$base_sha"
before_lib="$base_build/liborvekcimprovider.so.1"
if [ ! -f "$before_lib" ]; then
    echo "perf_table: building the product library at $base_sha" >&2
    git worktree add --detach "$tmp/src" "$base_sha" >/dev/null 2>&1
    cmake -S "$tmp/src" -B "$base_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$base_build" -j "$(nproc)" --target orvekcimprovider >/dev/null
fi
before_lib=$(realpath "$before_lib")

echo "perf_table: building the benchmark and the product library at $head_sha$dirty" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target orvek_bench orvekcimprovider >/dev/null
after_lib="$build/liborvekcimprovider.so.1"

after_lib=$(realpath "$after_lib")
for side in before after; do
    lib=${side}_lib
    echo "perf_table: measuring $side (${!lib})" >&2
    "./$build/bench/orvek_bench" --library="${!lib}" --runs="$runs" \
        --benchmark_filter='^(startup|ocs_poll|ocb_poll|heap/native)/' \
        --benchmark_out="$out/$side-costs.json" --benchmark_out_format=json >/dev/null
    "./$build/bench/orvek_bench" --library="${!lib}" --heap-polls=10000 --benchmark_filter='^heap/mixed/' \
        --benchmark_out="$out/$side-heap.json" --benchmark_out_format=json >/dev/null
    python3 - "$out/$side-costs.json" "$out/$side-heap.json" "$out/$side.json" <<'EOF'
import json, sys
a, b = (json.load(open(p)) for p in sys.argv[1:3])
a["benchmarks"] += b["benchmarks"]
json.dump(a, open(sys.argv[3], "w"), indent=1)
EOF
done

python3 scripts/perf_table.py "$out/before.json" "$out/after.json" \
    --before-label "$base_sha" --after-label "$head_sha$dirty"
