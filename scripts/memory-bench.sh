#!/usr/bin/env bash
# The memory benchmark (by hand, on a Release build; not a test): what each calibration budget
# (NPU_CALIBRATION_MEMORY) costs in memory and in time on the large models of the block suite
# (the twenty-convolution chain and the U-Net at 1x3x1024x1024, a text recognizer and a text
# detector of hundreds of operators, and any other of `npu_block_model --list-large`). Peak resident memory, by /usr/bin/time -v, and wall time of
# ONNX Runtime's own float run (once per model: it takes no budget), and at each budget of a
# calibration of 8 samples through the Python Calibrator, the main job (8 samples, MIN_MAX_ASYM)
# and npu_eval (MIN_MAX_ASYM, 2 calibration samples) at 1 and 64 evaluation samples. One line per
# run on stderr as it ends, then a markdown table on stdout:
#   bash scripts/memory-bench.sh [BUILD] [MODEL_NAME...]
# MODEL_NAME is any model of `npu_block_model --list` (by default the large ones, and those of
# `also` below). BUILD (default build) holds the tools measured: tools/npu_eval (an older build's
# examples/npu_eval where it has no tools/) and python/ (the module); the models are written by npu_block_model from BUILD or else build/, so that an
# older build's tools can be measured on the same models. NPU_BENCH_BUDGETS (default
# "128M 256M 512M default 2G") gives the budgets, "default" leaving NPU_CALIBRATION_MEMORY unset
# (1 GiB, or a quarter of the memory the process may use when that is smaller); NPU_BENCH_CPUS
# (default 0-3, for taskset) the processors of each run, and so its workers; NPU_JOBS limits the
# build of the writer. With NPU_BENCH_ALONE=1 each budget also measures the calibration script
# without collecting (Python, the module, the calibrator made and the 8 input arrays it holds) and
# the evaluation alone (npu_block_model --evaluate: the peak counted from the end of its
# calibration) at 1 and 64 samples. With NPU_BENCH_TENSORS=1 each budget also measures npu_eval's
# --tensors and --search-keep-float at 4 evaluation samples (minutes each on the large models).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
shift || true
models=("$@")
# Builds before the tools had a folder of their own kept them in examples/.
tools="$build/tools"
if [ ! -d "$tools" ] && [ -d "$build/examples" ]; then tools="$build/examples"; fi
writer="$tools/npu_block_model"
if [ ! -x "$writer" ]; then
  jobs=()
  if [ -n "${NPU_JOBS:-}" ]; then jobs=(-j"$NPU_JOBS"); fi
  cmake --build "$root/build" "${jobs[@]}" --target npu_block_model >/dev/null
  writer="$root/build/tools/npu_block_model"
fi
# Blocks of the suite's own list whose maps are large enough to be measured here by default,
# beside the large models.
also=()
if [ ${#models[@]} -eq 0 ]; then
  mapfile -t models < <("$writer" --list-large)
  models+=("${also[@]}")
fi
read -r -a budgets <<<"${NPU_BENCH_BUDGETS:-128M 256M 512M default 2G}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cpus="${NPU_BENCH_CPUS:-0-3}"
alone="${NPU_BENCH_ALONE:-0}"
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
default_budget="$(env -u NPU_CALIBRATION_MEMORY /usr/bin/python3 -c \
  'import quorvia_quantizer_impl as q; b = q._calibration_memory(); print(f"{b / 2**30:g}G" if b % 2**30 == 0 else f"{b // 2**20}M")')"

# The figures of each run by key (model, budget, run): "peak MB / wall s", or how it ended.
declare -A cell
failures=()

# One measured run under `budget` ("default": the variable unset): its peak in MB and its wall
# time, or how it ended when it failed.
measure() {
  local key="$1" budget="$2" label="$3"
  shift 3
  local setting=(env -u NPU_CALIBRATION_MEMORY)
  if [ "$budget" != default ]; then setting=(env NPU_CALIBRATION_MEMORY="$budget"); fi
  local status=ok
  if ! /usr/bin/time -v -o "$work/time" "${setting[@]}" taskset -c "$cpus" "$@" >"$work/out" 2>"$work/err"; then
    status="failed ($(tail -n 1 "$work/err" | cut -c1-160))"
  fi
  local kb wall seconds
  kb="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")"
  wall="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")"
  # m:ss.ss or h:mm:ss to seconds.
  seconds="$(awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = s * 60 + $i; printf "%.1f", s }' <<<"$wall")"
  printf '%-16s %-8s %-34s %8d MB %10s  %s\n' "$model" "$budget" "$label" "$((kb / 1024))" "$wall" "$status" >&2
  if [ "$status" = ok ]; then
    cell["$key"]="$((kb / 1024)) MB / $seconds s"
  else
    cell["$key"]="failed"
    failures+=("$model, $label, NPU_CALIBRATION_MEMORY=$budget: $status")
  fi
}

calibrate='
import sys, numpy as np, onnx, quorvia_quantizer_impl as q
m = onnx.load(sys.argv[1])
dims = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
rng = np.random.default_rng(0)
# As the main job gives it: with the shapes of the intermediate tensors inferred.
c = q.Calibrator(q._infer_shapes(m.SerializeToString()), q.CalibrationMethod.MIN_MAX_ASYM)
samples = [[rng.random(dims, dtype=np.float32)] for _ in range(8)]
if sys.argv[2:] != ["--no-collection"]:
    c.collect_data(samples)
    print(len(c.compute_range()), "ranges")
'
# The rows of the table at each budget, by key and label.
runs=(calibration "calibration, 8 samples")
if [ "$alone" = 1 ]; then runs+=(script "its script without collecting"); fi
runs+=(job "main job, 8 samples" eval1 "npu_eval, 1 evaluation sample" eval64 "npu_eval, 64 evaluation samples")
tensors="${NPU_BENCH_TENSORS:-0}"
if [ "$tensors" = 1 ]; then runs+=(tensors "npu_eval --tensors, 4 samples" search "npu_eval --search-keep-float, 4 samples"); fi
if [ "$alone" = 1 ]; then runs+=(alone1 "its evaluation alone, 1 sample" alone64 "its evaluation alone, 64 samples"); fi

printf '%-16s %-8s %-34s %11s %10s\n' model budget run peak wall >&2
for model in "${models[@]}"; do
  file="$work/$model.onnx"
  "$writer" "$model" "$file"
  measure "$model/float" default "ONNX Runtime float run" "$writer" --float-run "$file"
  for budget in "${budgets[@]}"; do
    measure "$model/$budget/calibration" "$budget" "calibration, 8 samples" /usr/bin/python3 -c "$calibrate" "$file"
    if [ "$alone" = 1 ]; then
      measure "$model/$budget/script" "$budget" "  its script without collecting" \
        /usr/bin/python3 -c "$calibrate" "$file" --no-collection
    fi
    measure "$model/$budget/job" "$budget" "main job, 8 samples" /usr/bin/python3 "$root/scripts/main_job.py" "$file" \
      --out "$work/job" --samples 8 --methods MIN_MAX_ASYM
    rm -rf "$work/job"
    for n in 1 64; do
      measure "$model/$budget/eval$n" "$budget" "npu_eval, $n evaluation sample(s)" "$tools/npu_eval" "$file" \
        --methods MIN_MAX_ASYM --calibration 2 --evaluation "$n" --no-placement
    done
    if [ "$tensors" = 1 ]; then
      measure "$model/$budget/tensors" "$budget" "npu_eval --tensors, 4 samples" "$tools/npu_eval" "$file" \
        --methods MIN_MAX_ASYM --calibration 2 --evaluation 4 --no-placement --tensors
      measure "$model/$budget/search" "$budget" "npu_eval --search-keep-float, 4 samples" "$tools/npu_eval" "$file" \
        --methods MIN_MAX_ASYM --calibration 2 --evaluation 4 --no-placement --search-keep-float
    fi
    # The same evaluation with the peak counted from the end of its calibration, when BUILD has it.
    if [ "$alone" = 1 ] && [ "$writer" = "$tools/npu_block_model" ]; then
      for n in 1 64; do
        measure "$model/$budget/alone$n" "$budget" "its evaluation alone, $n sample(s)" "$writer" --evaluate "$file" "$n"
      done
    fi
  done
done

# The table: peak resident memory / wall time of each run, by budget.
header="| model | run |"
rule="|---|---|"
for budget in "${budgets[@]}"; do
  if [ "$budget" = default ]; then header+=" default ($default_budget) |"; else header+=" $budget |"; fi
  rule+="---|"
done
echo
echo "$header"
echo "$rule"
for model in "${models[@]}"; do
  echo "| $model | ONNX Runtime's own float run (no budget): ${cell[$model/float]} |$(printf ' |%.0s' "${budgets[@]}")"
  for ((r = 0; r < ${#runs[@]}; r += 2)); do
    line="| | ${runs[r + 1]# } |"
    for budget in "${budgets[@]}"; do line+=" ${cell[$model/$budget/${runs[r]}]:-} |"; done
    echo "$line"
  done
done
if [ ${#failures[@]} -gt 0 ]; then
  echo
  for f in "${failures[@]}"; do echo "- $f"; done
fi
