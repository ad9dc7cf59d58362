#!/usr/bin/env bash
# Builds two commits' benchmarks side by side and runs them interleaved on one core, row by row:
# every model's host run (npu_eval_bench's EveryModelsHostRun) and the kernel benches
# (npu_executor_bench, one worker), printing each row's time at OLD and at NEW, their ratio NEW / OLD and a flag where it
# moved past the noise (the rounds' ranges of the two sides apart, in our time and, where a row has
# ONNX Runtime's beside it, in ours over ONNX Runtime's too). Run it before landing a change
# to the kernels or the planned run:
#   scripts/bench-compare.sh OLD NEW        (two commits, branches or tags; NEW's tree as committed)
# Each commit gets a detached worktree and a Release build folder under NPU_BENCH_DIR (default
# build-bench-compare/ here; kept for the next call, and ccache serves both builds). Options, as
# variables:
#   NPU_BENCH_ROUNDS=5     rounds; each runs every row on both sides, in turn first (with 5, a row
#                          that did not move lies apart by chance about once in 126 rows; with 3,
#                          once in 10)
#   NPU_BENCH_CORE=N       the core both sides run on (default the last)
#   NPU_BENCH_LEVELS=avx2  the vector levels (NPU_CPU_LEVEL) to run at, comma-separated (default
#                          the machine's widest)
#   NPU_BENCH_MODELS=RE    EveryModelsHostRun's rows to run (a regex over the model names; default
#                          every model)
#   NPU_BENCH_KERNELS=RE   npu_executor_bench's rows (a --benchmark_filter; "none" runs none)
#   NPU_JOBS=N             the build's parallelism
# A row's time is our own (host_ms of a host run, the kernel's ours_* counter, else the row's real
# time); ONNX Runtime's time in the same rows, which neither commit changes, is printed beside it as
# NEW / OLD too: where it moved, the machine did (scripts/bench_compare.py).
# Every round runs fresh copies of both sides' binaries (made in a folder under NPU_BENCH_DIR,
# removed when the script ends), not the build folders' files: two files of the same bytes can run
# a row up to 6% apart by where their pages lie, each file the same from round to round, so a
# side's own file can move a row past the noise that its code did not; a copy each round makes the
# placement part of each side's spread. The benches link none of our libraries dynamically (ldd
# names only the system's); ONNX Runtime is loaded from the absolute path its build put in, so a
# copy runs as the build's file does.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ $# -ne 2 ]; then
  echo "usage: scripts/bench-compare.sh OLD NEW (two commits)" >&2
  exit 2
fi
rounds="${NPU_BENCH_ROUNDS:-5}"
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
copies="$(mktemp -d "$dir/copies.XXXXXX")"
trap 'rm -rf "$copies"' EXIT
echo "core $core, levels $levels, $rounds rounds; results in $out" >&2

# A suite's binary and filter in a tree.
suite_bin() {
  if [ "$2" = models ]; then echo "$1/build/tools/npu_eval_bench"; else echo "$1/build/npu-executor/npu_executor_bench"; fi
}
# The round's copy of a side's binary of a suite (copy_side makes them).
copy_bin() { echo "$copies/$2/$(basename "$(suite_bin "$1" "$3")")"; }
# Fresh copies of a side's binaries for a round; the last round's go first.
copy_side() {
  local side="$1" tree="$2" suite
  rm -rf "${copies:?}/$side"
  mkdir "$copies/$side"
  for suite in "${suites[@]}"; do cp "$(suite_bin "$tree" "$suite")" "$(copy_bin "$tree" "$side" "$suite")"; done
}
suite_filter() {
  if [ "$1" = models ]; then echo "^EveryModelsHostRun/($models)/"; else echo "$kernels"; fi
}
# One side's run of one row at one level into a JSON file of its own. One worker (the kernel
# benches' other worker counts are left out by the filter).
run_row() {
  local side="$1" tree="$2" level="$3" suite="$4" round="$5" index="$6" row="$7"
  local name="$suite-$level-$side-$round.$index" pattern
  pattern="^$(printf '%s' "$row" | sed 's/[][().*+?^$|\\{}]/\\&/g')\$"
  SINGLE_THREAD_EXECUTOR=1 NPU_CPU_LEVEL="$level" taskset -c "$core" "$(copy_bin "$tree" "$side" "$suite")" \
    --benchmark_filter="$pattern" --benchmark_out="$out/$name.json" --benchmark_out_format=json \
    >/dev/null 2>"$out/$name.log" || {
    # Told and left out: the other rows still compare.
    echo "$row at $level, $side, round $round failed: see $out/$name.log" >&2
    rm -f "$out/$name.json"
  }
}
suites=(models)
if [ "$kernels" != none ]; then suites+=(kernels); fi
IFS=, read -ra level_list <<<"$levels"
# Each side's rows, listed once: a row of one side alone runs on that side.
declare -A has
for level in "${level_list[@]}"; do
  for suite in "${suites[@]}"; do
    for side in old new; do
      tree="$old_tree"
      if [ "$side" = new ]; then tree="$new_tree"; fi
      while IFS= read -r row; do
        has["$side|$suite|$level|$row"]=1
        echo "$row" >>"$out/rows-$suite-$level.both"
      done < <(NPU_CPU_LEVEL="$level" "$(suite_bin "$tree" "$suite")" --benchmark_list_tests=true \
        --benchmark_filter="$(suite_filter "$suite")")
    done
    awk '!seen[$0]++' "$out/rows-$suite-$level.both" >"$out/rows-$suite-$level.txt"
    rm "$out/rows-$suite-$level.both"
  done
done
# Row by row, the two sides back to back on the same core, so that both meet the same load; the
# side that goes first alternates by row and by round.
for ((round = 1; round <= rounds; ++round)); do
  copy_side old "$old_tree"
  copy_side new "$new_tree"
  for level in "${level_list[@]}"; do
    for suite in "${suites[@]}"; do
      mapfile -t rows <"$out/rows-$suite-$level.txt"
      echo "round $round of $rounds: ${#rows[@]} rows of $suite at $level" >&2
      for index in "${!rows[@]}"; do
        row="${rows[$index]}"
        if (((round + index) % 2)); then order=(old new); else order=(new old); fi
        for side in "${order[@]}"; do
          tree="$old_tree"
          if [ "$side" = new ]; then tree="$new_tree"; fi
          if [ -n "${has["$side|$suite|$level|$row"]:-}" ]; then
            run_row "$side" "$tree" "$level" "$suite" "$round" "$index" "$row"
          fi
        done
      done
    done
  done
done
/usr/bin/python3 "$root/scripts/bench_compare.py" "$out" "${old:0:12}" "${new:0:12}"
