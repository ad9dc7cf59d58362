#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: calibrate and quantize the demo model
# (or the model given), writing its IR bytes and Graphviz text into the build folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="${NPU_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release ${NPU_CMAKE_ARGS:-}
cmake --build "$build"
PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 "$root/scripts/main_job.py" \
  "${1:-$root/.deps/models/ocr_cls.onnx}" --out "$build/main_job" "${@:2}"
