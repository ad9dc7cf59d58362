#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Opt-in variants, each in its own build folder unless NPU_BUILD_DIR names one:
#   NPU_COMPILER=clang            Debian's clang 16 (installed on demand) instead of g++: build-clang
#   NPU_SANITIZE=address,undefined  those sanitizers, at -O1 as usual for them: build-asan
#                                 (build-clang-asan with clang)
#   NPU_SANITIZE=thread           ThreadSanitizer, at -O1: build-tsan (build-clang-tsan with clang)
# Run both sanitizer variants before a change that touches a kernel, the allocator or threads
# (docs/architecture.md gives their times); each must pass whole, with no suppression beyond
# scripts/tsan.supp.
# Extra CMake arguments go in NPU_CMAKE_ARGS; NPU_JOBS limits the build's and the tests' parallelism.
# The build's output is kept in BUILD/build.log: a compiler warning in it fails the command (shown
# after the build; the tests still run), as a clean build prints none.
# The default variant ends with the clang gate: one fuzz target built with clang 16 (only the
# libraries it links, at -O0, with ccache) and its seed corpus replayed, in build-clang-gate
# (NPU_CLANG_GATE_DIR), so that code only g++ accepts cannot land; NPU_CLANG_GATE=0 leaves it out.
# Its output goes to a log in its folder (shown when it fails), a line per target built and per
# corpus replayed on the terminal. The command ends with the whole test summary, each skipped
# test with its reason, then ctest's count and the build's and the gate's results, and last a line
# that says whether ctest passed and where its output is (BUILD/test-output.log).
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
cmake --build "$build" "${jobs[@]}" 2>&1 | tee "$build/build.log"
status=0
build_line=()
if ! /usr/bin/python3 "$root/scripts/build_log.py" warnings "$build/build.log"; then
  build_line=("The build FAILED: the compiler warned (above, after the build; all output in $build/build.log).")
  status=1
fi
# The pytest suite imports the module from the build tree.
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
# The soak (label "soak") runs for minutes and is left out: ctest --test-dir BUILD -L soak runs it.
# ctest's own closing summary goes to the log only: the summary at the end gives it again, with the
# skipped tests' reasons (on the terminal, once).
ctest_status=0
ctest --test-dir "$build" --output-on-failure -j"${NPU_JOBS:-$(nproc)}" -LE soak 2>&1 | tee "$build/test-output.log" |
  awk '/^[0-9]+% tests passed/ { summary = 1 } !summary { print; fflush() }' || ctest_status=$?
if [ "$ctest_status" != 0 ]; then status=1; fi
gate_line=()

# The clang gate: every fuzz target (the readers of outside bytes and what they link: most of the
# tree's headers, where the two compilers part most often: incomplete types in traits, constant
# evaluation, lookup in templates, the vector members' target regions), built with clang 16 with
# no warning, each replaying its seed corpus. These are the targets scripts/fuzz.sh builds.
if [ "$compiler" = gcc ] && [ -z "${NPU_SANITIZE:-}" ] && [ "${NPU_CLANG_GATE:-1}" = 1 ]; then
  gate="${NPU_CLANG_GATE_DIR:-$root/build-clang-gate}"
  fuzz_targets=($(sed -n 's/^npu_fuzz_target(\([a-z0-9_]*\) .*/fuzz_\1/p' "$root/fuzz/CMakeLists.txt"))
  # Debug with empty flags: -O0 without debug information, the cheapest build that compiles and
  # links everything the targets need (the levels the components ask for are Release-only).
  mkdir -p "$gate"
  log="$gate/gate.log"
  echo "The clang gate: building the ${#fuzz_targets[@]} fuzz targets with clang 16 in $gate (output in $log)"
  if { CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$gate" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
         -DCMAKE_CXX_FLAGS_DEBUG= -DCMAKE_C_FLAGS_DEBUG= &&
       cmake --build "$gate" "${jobs[@]}" --target "${fuzz_targets[@]}" &&
       ctest --test-dir "$gate" -R '^fuzz_replay_' --output-on-failure -j"${NPU_JOBS:-$(nproc)}"; } 2>&1 |
     /usr/bin/python3 "$root/scripts/build_log.py" progress "$log" "  clang gate: "; then
    gate_line=("The clang gate passed: the ${#fuzz_targets[@]} fuzz targets build with clang 16 and replay their seed corpora.")
    # A clean build prints no warnings: clang's fail the gate, shown here.
    if ! /usr/bin/python3 "$root/scripts/build_log.py" warnings "$log"; then
      gate_line=("The clang gate FAILED: clang 16 warned (above; all output in $log).")
      status=1
    fi
  else
    tail -n 40 "$log"
    gate_line=("The clang gate FAILED (its output above, all of it in $log).")
    status=1
  fi
fi
echo
/usr/bin/python3 "$root/scripts/test_summary.py" "$build" "$build/test-output.log" "$ctest_status" \
  "${build_line[@]}" "${gate_line[@]}"
exit "$status"
