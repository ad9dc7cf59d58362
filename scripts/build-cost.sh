#!/usr/bin/env bash
# Measures what CI pays: a clean Release build and every test in a fresh build folder, pinned to
# two cores with ccache off. Prints wall and CPU time, where the CPU went (compiles, links, test
# programs) and the ten slowest translation units.
# NPU_COST_CORES picks the cores (a taskset list, "0,1" by default; the build and the tests run
# as many jobs as it names), NPU_COST_BUILD_DIR the build folder (emptied first; a fresh
# temporary one by default). Two trees can be measured side by side on disjoint cores: each run
# gives its tests a temporary folder of their own, so tests that use fixed file names there do
# not meet the other run's.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${NPU_COST_BUILD_DIR:-$(mktemp -d /tmp/npu-build-cost.XXXXXX)}"
cores="${NPU_COST_CORES:-0,1}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"
# The folder is removed whole: never the source tree or a folder holding it.
case "$root/" in
  "$build"/*) echo "build-cost.sh: NPU_COST_BUILD_DIR $build holds the source tree" >&2; exit 2 ;;
esac
rm -rf "$build"
export CCACHE_DISABLE=1
pin=(taskset -c "$cores")
jobs=$("${pin[@]}" nproc)
echo "tree $root at $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'), cores $cores ($jobs jobs)"

clock() { date +%s.%N; }

start=$(clock)
mkdir -p "$build/tmp"
export TMPDIR="$build/tmp"
export NPU_UNIT_CPU_LOG="$build/unit-cpu.log"
: >"$NPU_UNIT_CPU_LOG"
"${pin[@]}" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNPU_CCACHE=OFF \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$root/scripts/unit-cpu.sh" -DCMAKE_C_COMPILER_LAUNCHER="$root/scripts/unit-cpu.sh" \
  -DCMAKE_CXX_LINKER_LAUNCHER="$root/scripts/unit-cpu.sh" -DCMAKE_C_LINKER_LAUNCHER="$root/scripts/unit-cpu.sh" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/unit-cpu.sh" >/dev/null
"${pin[@]}" cmake --build "$build" -- -j"$jobs"
built=$(clock)
"${pin[@]}" ctest --test-dir "$build" -j"$jobs" -LE soak --output-on-failure >"$build/ctest.log" 2>&1 || {
  tail -40 "$build/ctest.log"; echo "tests failed" >&2; exit 1; }
done_=$(clock)
# `times` second line: CPU time of every finished child (user, system), as NmN.NNNs. Run in this
# shell (a pipeline would run it in a subshell without children).
times >"$build/times.txt"
read -r child_user child_sys < <(sed -n 2p "$build/times.txt" |
  awk '{split($1,u,"m"); split($2,s,"m"); printf "%.1f %.1f\n", u[1]*60+u[2], s[1]*60+s[2]}')

printf 'build wall  %7.1f s\n' "$(echo "$built - $start" | bc)"
printf 'tests wall  %7.1f s\n' "$(echo "$done_ - $built" | bc)"
printf 'total wall  %7.1f s (%.1f min)\n' "$(echo "$done_ - $start" | bc)" "$(echo "($done_ - $start)/60" | bc -l)"
printf 'CPU         %7.1f s user + %.1f s system\n' "$child_user" "$child_sys"
grep -E 'tests passed|tests failed' "$build/ctest.log" | sed 's/^/tests: /'
# Where the CPU went: compiles (.o, .gch), links (every other output) and the test programs ctest
# ran through the launcher ("run ..."); the rest is what no launcher sees (the Python tests, cmake,
# ninja, ctest, archives).
awk -F'\t' -v total="$(echo "$child_user + $child_sys" | bc)" \
  '$2 ~ /\.(o|gch)$/ {u+=$1; next} $2 ~ /^run / {t+=$1; next} {l+=$1}
  END {printf "compiles %.1f s, links %.1f s, test programs %.1f s, the rest %.1f s (CPU)\n", u, l, t, total-u-l-t}' \
  "$NPU_UNIT_CPU_LOG"
echo "ten costliest test programs' runs (CPU s; an entry per level or environment apart):"
grep -P '\trun ' "$NPU_UNIT_CPU_LOG" | sort -rn | cut -c1-150 | awk "NR <= 10"
echo "ten slowest translation units (CPU s, wall s from the build log):"
# .ninja_log: start end mtime output hash, in ms; later lines win for a rebuilt output.
awk -F'\t' 'FNR==NR {cpu[$2]=$1; next}
  FNR>1 && $4 ~ /\.o$/ {w[$4]=($2-$1)/1000}
  END {for (o in w) printf "%8.1f %8.1f  %s\n", cpu[o], w[o], o}' \
  "$NPU_UNIT_CPU_LOG" "$build/.ninja_log" | sort -rn | awk "NR <= 10"  # reads all: no SIGPIPE under pipefail
echo "build folder: $build"
