#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job on the demo model.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="${NPU_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release ${NPU_CMAKE_ARGS:-}
cmake --build "$build"
if [ -x "$build/examples/npu_import" ]; then
  "$build/examples/npu_import" "${1:-$root/.deps/models/ocr_cls.onnx}"
else
  echo "main job: the importer is not built yet; running the test suite instead" >&2
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
fi
