#!/usr/bin/env bash
# Measures what CI pays: a clean Release build and every test in a fresh build folder, pinned to
# two cores with ccache off. Prints wall and CPU time and the ten slowest translation units.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${NPU_COST_BUILD_DIR:-$(mktemp -d /tmp/npu-build-cost.XXXXXX)}"
cores="${NPU_COST_CORES:-0,1}"
rm -rf "$build"
export CCACHE_DISABLE=1
pin=(taskset -c "$cores")

clock() { date +%s.%N; }

start=$(clock)
"${pin[@]}" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNPU_CCACHE=OFF >/dev/null
"${pin[@]}" cmake --build "$build" -- -j2
built=$(clock)
"${pin[@]}" ctest --test-dir "$build" -j2 --output-on-failure >"$build/ctest.log" 2>&1 || {
  tail -40 "$build/ctest.log"; echo "tests failed" >&2; exit 1; }
done_=$(clock)
# `times` second line: CPU time of every finished child (user, system), as NmN.NNNs.
read -r child_user child_sys < <(times | sed -n 2p |
  awk '{split($1,u,"m"); split($2,s,"m"); printf "%.1f %.1f\n", u[1]*60+u[2], s[1]*60+s[2]}')

printf 'build wall  %7.1f s\n' "$(echo "$built - $start" | bc)"
printf 'tests wall  %7.1f s\n' "$(echo "$done_ - $built" | bc)"
printf 'total wall  %7.1f s (%.1f min)\n' "$(echo "$done_ - $start" | bc)" "$(echo "($done_ - $start)/60" | bc -l)"
printf 'CPU         %7.1f s user + %.1f s system\n' "$child_user" "$child_sys"
grep -E 'tests passed|tests failed' "$build/ctest.log" | sed 's/^/tests: /'
echo "ten slowest translation units (s; two jobs on two cores, so close to CPU time):"
# .ninja_log: start end mtime output hash, in ms; later lines win for a rebuilt output.
awk -F'\t' 'NR>1 && $4 ~ /\.o$/ {t[$4]=($2-$1)/1000} END {for (o in t) printf "%8.1f  %s\n", t[o], o}' \
  "$build/.ninja_log" | sort -rn | head -10
echo "build folder: $build"
