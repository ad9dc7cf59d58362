#!/usr/bin/env bash
# The memory benchmark (by hand, on a Release build; not a test): peak resident memory, by
# /usr/bin/time -v, of the large models of the block suite (the twenty-convolution chain and the
# U-Net at 1x3x1024x1024) through ONNX Runtime's own float run, a calibration of 8 samples (and its
# script alone without collecting: Python, the module and the 8 input arrays it holds), the
# main job (8 samples, MIN_MAX_ASYM) and npu_eval (MIN_MAX_ASYM, 2 calibration samples) at 1 and
# 64 evaluation samples, and that evaluation's own peak after its calibration (npu_block_model
# --evaluate), one line each with the wall time:
#   bash scripts/memory-bench.sh [BUILD] [MODEL_NAME...]
# BUILD (default build) holds the tools measured: examples/npu_eval and python/ (the module); the
# models are written by npu_block_model from BUILD or else build/, so that an older build's tools
# can be measured on the same models. NPU_JOBS limits the build of the writer; NPU_BENCH_CPUS
# (default 0-3, for taskset) the processors of each run, and so its workers; NPU_CALIBRATION_MEMORY
# passes through.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
shift || true
models=("$@")
if [ ${#models[@]} -eq 0 ]; then models=(conv_chain_1024 unet_1024); fi
writer="$build/examples/npu_block_model"
if [ ! -x "$writer" ]; then
  jobs=()
  if [ -n "${NPU_JOBS:-}" ]; then jobs=(-j"$NPU_JOBS"); fi
  cmake --build "$root/build" "${jobs[@]}" --target npu_block_model >/dev/null
  writer="$root/build/examples/npu_block_model"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cpus="${NPU_BENCH_CPUS:-0-3}"
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"

# One measured run: its peak in MB and its wall time, or how it ended when it failed.
measure() {
  local label="$1"
  shift
  if /usr/bin/time -v -o "$work/time" taskset -c "$cpus" "$@" >"$work/out" 2>"$work/err"; then
    local status=ok
  else
    local status="failed ($(tail -n 1 "$work/err" | cut -c1-120))"
  fi
  local kb wall
  kb="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")"
  wall="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")"
  printf '%-16s %-34s %8d MB %10s  %s\n' "$model" "$label" "$((kb / 1024))" "$wall" "$status"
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
printf '%-16s %-34s %11s %10s\n' model run peak wall
for model in "${models[@]}"; do
  file="$work/$model.onnx"
  "$writer" "$model" "$file"
  measure "ONNX Runtime float run" "$writer" --float-run "$file"
  measure "calibration, 8 samples" /usr/bin/python3 -c "$calibrate" "$file"
  # What of that figure is the script's own: Python, the module, the calibrator made and the 8
  # input arrays it holds up front, without collecting.
  measure "  its script without collecting" /usr/bin/python3 -c "$calibrate" "$file" --no-collection
  measure "main job, 8 samples" /usr/bin/python3 "$root/scripts/main_job.py" "$file" \
    --out "$work/job" --methods MIN_MAX_ASYM
  for n in 1 64; do
    measure "npu_eval, $n evaluation sample(s)" "$build/examples/npu_eval" "$file" \
      --methods MIN_MAX_ASYM --calibration 2 --evaluation "$n" --no-placement
  done
  # The same evaluation with the peak counted from the end of its calibration, when BUILD has it.
  if [ "$writer" = "$build/examples/npu_block_model" ]; then
    for n in 1 64; do
      measure "its evaluation alone, $n sample(s)" "$writer" --evaluate "$file" "$n"
    done
  fi
done
