#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="${NPU_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release ${NPU_CMAKE_ARGS:-}
cmake --build "$build"
# The pytest suite imports the module from the build tree.
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
