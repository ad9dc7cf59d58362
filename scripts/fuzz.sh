#!/usr/bin/env bash
# Builds the fuzz targets with clang 16, libFuzzer and ASan/UBSan, and runs one (or all) of them.
#   bash scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]   one target, e.g. dfg 300
#   bash scripts/fuzz.sh all SECONDS                             every target in turn
#   bash scripts/fuzz.sh --list                                  the targets
# New inputs go to <build>/fuzz-corpus/TARGET (the seed corpus in fuzz/corpus stays as it is);
# findings to <build>/fuzz-artifacts/TARGET/. NPU_FUZZ_BUILD_DIR picks the build folder
# (build-fuzz), NPU_FUZZ_JOBS the build's parallelism, NPU_FUZZ_CPU pins the run (taskset -c).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${NPU_FUZZ_BUILD_DIR:-$root/build-fuzz}"
targets=($(sed -n 's/^npu_fuzz_target(\([a-z0-9_]*\) .*/\1/p' "$root/fuzz/CMakeLists.txt"))

if [ "${1:-}" = --list ]; then printf '%s\n' "${targets[@]}"; exit 0; fi
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET|all SECONDS [libFuzzer options...] (targets: ${targets[*]})" >&2
  exit 2
fi
target="$1"
seconds="$2"
shift 2
if [ "$target" != all ] && [[ ! " ${targets[*]} " =~ " $target " ]]; then
  echo "unknown target '$target' (targets: ${targets[*]})" >&2
  exit 2
fi

# The set-up installs clang 16 for every build, but its runtimes (libFuzzer, the sanitizers) only
# when asked: look for the runtime, not the compiler.
if ! command -v clang++-16 >/dev/null 2>&1 ||
   [ ! -f "$(clang++-16 --print-runtime-dir)/libclang_rt.fuzzer-x86_64.a" ]; then
  NPU_SETUP_CLANG=1 bash "$root/scripts/setup.sh"
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  # -O1, as usual for sanitizer builds: most of the speed for half the build time of -O3.
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DNPU_SANITIZE=address,undefined -DNPU_FUZZ=ON
fi
run=("$target")
if [ "$target" = all ]; then run=("${targets[@]}"); fi
cmake --build "$build" -j"${NPU_FUZZ_JOBS:-$(nproc)}" --target "${run[@]/#/fuzz_}"

pin=()
if [ -n "${NPU_FUZZ_CPU:-}" ]; then pin=(taskset -c "$NPU_FUZZ_CPU"); fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp ${LSAN_OPTIONS:-}"
for t in "${run[@]}"; do
  work="$build/fuzz-corpus/$t"
  artifacts="$build/fuzz-artifacts/$t"
  mkdir -p "$work" "$artifacts"
  # A huge allocation, a slow input or a leak is a finding like a crash.
  "${pin[@]}" "$build/fuzz/fuzz_$t" "$work" "$root/fuzz/corpus/$t" -max_total_time="$seconds" \
    -timeout=25 -rss_limit_mb=2560 -malloc_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$@"
done
