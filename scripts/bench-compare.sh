#!/usr/bin/env bash
# Builds two commits' benchmarks side by side and runs them interleaved on one core: every model's
# host run (npu_eval_bench's EveryModelsHostRun) and the kernel benches (npu_executor_bench, one
# worker), printing each row's time at OLD and at NEW, their ratio NEW / OLD and a flag where it
# moved past the noise (the rounds' ranges of the two sides apart). Run it before landing a change
# to the kernels or the planned run:
#   scripts/bench-compare.sh OLD NEW        (two commits, branches or tags; NEW's tree as committed)
# Each commit gets a detached worktree and a Release build folder under NPU_BENCH_DIR (default
# build-bench-compare/ here; kept for the next call, and ccache serves both builds). Options, as
# variables:
#   NPU_BENCH_ROUNDS=3     rounds; each runs both sides, in turn first
#   NPU_BENCH_CORE=N       the core both sides run on (default the last)
#   NPU_BENCH_LEVELS=avx2  the vector levels (NPU_CPU_LEVEL) to run at, comma-separated (default
#                          the machine's widest)
#   NPU_BENCH_MODELS=RE    EveryModelsHostRun's rows to run (a regex over the model names; default
#                          every model)
#   NPU_BENCH_KERNELS=RE   npu_executor_bench's rows (a --benchmark_filter; "none" runs none)
#   NPU_JOBS=N             the build's parallelism
# A row's figure is our own time (host_ms of a host run, the kernel's ours_* counter, else the
# row's real time); ONNX Runtime's time in the same rows, which neither commit changes, is printed
# beside it as NEW / OLD too: where it moved, the machine did.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ $# -ne 2 ]; then
  echo "usage: scripts/bench-compare.sh OLD NEW (two commits)" >&2
  exit 2
fi
rounds="${NPU_BENCH_ROUNDS:-3}"
core="${NPU_BENCH_CORE:-$(($(nproc) - 1))}"
models="${NPU_BENCH_MODELS:-.*}"
kernels="${NPU_BENCH_KERNELS:-^BM_(Ours(ConvF32|MatMulF32|MatMulI8|ConvI8)/1|Ort(ConvF32|MatMulF32|QLinearConvI8|QLinearConvU8)|SmallConvBesideOrt|DepthwiseKernel|StemKernel|PointwiseKernel|ConvTransposeBesideOrt)}"
dir="${NPU_BENCH_DIR:-$root/build-bench-compare}"
case "$rounds" in '' | *[!0-9]* | 0) echo "NPU_BENCH_ROUNDS must be a count of 1 or more, not '$rounds'" >&2; exit 2 ;; esac
case "$core" in '' | *[!0-9]*) echo "NPU_BENCH_CORE must be a core number, not '$core'" >&2; exit 2 ;; esac
jobs=()
if [ -n "${NPU_JOBS:-}" ]; then jobs=(-j"$NPU_JOBS"); fi

sides=()
for given in "$1" "$2"; do
  if ! sha="$(git -C "$root" rev-parse --verify --quiet "$given^{commit}")"; then
    echo "'$given' names no commit of $root" >&2
    exit 2
  fi
  sides+=("$sha")
done
old="${sides[0]}" new="${sides[1]}"
if [ "$old" = "$new" ]; then echo "OLD and NEW are the same commit ($old): nothing to compare" >&2; exit 2; fi

# A worktree and a build of a commit's two benchmarks; echoes the worktree's folder.
build_side() {
  local sha="$1" tree="$dir/${1:0:12}"
  if [ ! -d "$tree" ]; then git -C "$root" worktree add --detach "$tree" "$sha" >&2; fi
  # ONNX Runtime and the demo model, as the set-up script put them here.
  if [ ! -e "$tree/.deps" ]; then
    if [ -d "$root/.deps" ]; then ln -s "$root/.deps" "$tree/.deps"; else bash "$tree/scripts/setup.sh" >&2; fi
  fi
  cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$tree/build-bench.log" 2>&1 &&
    cmake --build "$tree/build" "${jobs[@]}" --target npu_eval_bench npu_executor_bench >>"$tree/build-bench.log" 2>&1 || {
    echo "the build of ${sha:0:12} failed: see $tree/build-bench.log" >&2
    return 1
  }
  echo "$tree"
}
mkdir -p "$dir"
echo "building ${old:0:12} (OLD) and ${new:0:12} (NEW) in $dir" >&2
old_tree="$(build_side "$old")"
new_tree="$(build_side "$new")"

levels="${NPU_BENCH_LEVELS:-}"
if [ -z "$levels" ]; then
  # The machine's widest level: the one a row of EveryModelsHostRun names when nothing caps it.
  levels="$(env -u NPU_CPU_LEVEL "$new_tree/build/tools/npu_eval_bench" --benchmark_list_tests=true \
    --benchmark_filter='EveryModelsHostRun/demo/' | head -1 | cut -d/ -f3)"
fi
out="$dir/runs-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out"
echo "core $core, levels $levels, $rounds rounds; results in $out" >&2

# One side's run of one suite at one level into a JSON file.
run_side() {
  local side="$1" tree="$2" level="$3" suite="$4" round="$5" file="$out/$suite-$level-$side-$round.json"
  local bin filter
  if [ "$suite" = models ]; then
    bin="$tree/build/tools/npu_eval_bench" filter="^EveryModelsHostRun/($models)/"
  else
    bin="$tree/build/npu-executor/npu_executor_bench" filter="$kernels"
  fi
  echo "round $round: $suite at $level, $side" >&2
  # One worker (the kernel benches' other worker counts are left out by the filter).
  SINGLE_THREAD_EXECUTOR=1 NPU_CPU_LEVEL="$level" taskset -c "$core" "$bin" --benchmark_filter="$filter" \
    --benchmark_out="$file" --benchmark_out_format=json >/dev/null 2>"$out/$suite-$level-$side-$round.log" || {
    echo "$suite at $level, $side, round $round failed: see $out/$suite-$level-$side-$round.log" >&2
    return 1
  }
}
suites=(models)
if [ "$kernels" != none ]; then suites+=(kernels); fi
IFS=, read -ra level_list <<<"$levels"
for ((round = 1; round <= rounds; ++round)); do
  for level in "${level_list[@]}"; do
    for suite in "${suites[@]}"; do
      # Each side first in turn, so that neither always meets the machine as the other left it.
      if ((round % 2)); then order=(old new); else order=(new old); fi
      for side in "${order[@]}"; do
        if [ "$side" = old ]; then run_side old "$old_tree" "$level" "$suite" "$round"; else
          run_side new "$new_tree" "$level" "$suite" "$round"; fi
      done
    done
  done
done
/usr/bin/python3 "$root/scripts/bench_compare.py" "$out" "${old:0:12}" "${new:0:12}"
