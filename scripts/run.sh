#!/usr/bin/env bash
# Installs what is missing, builds what the main job needs and runs it: calibrate and quantize the
# demo model (or the model given), writing its IR bytes and Graphviz text into the build folder.
# It builds the Python module and what the module links (with --eval also npu_eval), not the tests:
# scripts/test.sh builds everything. NPU_JOBS limits the build's parallelism.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="${NPU_BUILD_DIR:-$root/build}"
targets=(quorvia_quantizer_impl)
for arg in "$@"; do
  if [ "$arg" = --eval ]; then targets+=(npu_eval); fi
done
jobs=()
if [ -n "${NPU_JOBS:-}" ]; then jobs=(-j"$NPU_JOBS"); fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release ${NPU_CMAKE_ARGS:-}
cmake --build "$build" "${jobs[@]}" --target "${targets[@]}"
# Options without a model (run.sh --methods ALL) run the demo model with them; after "--" comes the
# model whatever its name (run.sh -- -model.onnx --methods ALL).
if [ "${1:-}" = -- ] && [ $# -ge 2 ]; then shift
elif [ $# -eq 0 ] || [[ "$1" == -* ]]; then set -- "$root/.deps/models/ocr_cls.onnx" "$@"; fi
# The model last, after "--": a name that begins with "-" is not read as an option.
PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 "$root/scripts/main_job.py" \
  --out "$build/main_job" "${@:2}" -- "$1"
