#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Opt-in variants, each in its own build folder unless NPU_BUILD_DIR names one:
#   NPU_COMPILER=clang            Debian's clang 16 (installed on demand) instead of g++: build-clang
#   NPU_SANITIZE=address,undefined  those sanitizers, at -O1 as usual for them: build-asan
#                                 (build-clang-asan with clang)
#   NPU_SANITIZE=thread           ThreadSanitizer, at -O1: build-tsan (build-clang-tsan with clang)
# Extra CMake arguments go in NPU_CMAKE_ARGS; NPU_JOBS limits the build's and the tests' parallelism.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
compiler="${NPU_COMPILER:-gcc}"
case "$compiler" in
  gcc) folder=build ;;
  clang) folder=build-clang; export NPU_SETUP_CLANG=1 CC=clang-16 CXX=clang++-16 ;;
  *) echo "NPU_COMPILER must be gcc or clang, not '$compiler'" >&2; exit 2 ;;
esac
args=(-DCMAKE_BUILD_TYPE=Release)
if [ -n "${NPU_SANITIZE:-}" ]; then
  if [ "$compiler" = gcc ]; then folder=build-asan; else folder=build-clang-asan; fi
  if [ "$NPU_SANITIZE" = thread ]; then
    folder="${folder%-asan}-tsan"
    export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp ${TSAN_OPTIONS:-}"
  fi
  args+=(-DNPU_SANITIZE="$NPU_SANITIZE" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG")
fi
bash "$root/scripts/setup.sh"
build="${NPU_BUILD_DIR:-$root/$folder}"
jobs=()
if [ -n "${NPU_JOBS:-}" ]; then jobs=(-j"$NPU_JOBS"); fi
cmake -S "$root" -B "$build" -G Ninja "${args[@]}" ${NPU_CMAKE_ARGS:-}
cmake --build "$build" "${jobs[@]}"
# The pytest suite imports the module from the build tree.
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
# The soak (label "soak") runs for minutes and is left out: ctest --test-dir BUILD -L soak runs it.
ctest --test-dir "$build" --output-on-failure -j"${NPU_JOBS:-$(nproc)}" -LE soak
