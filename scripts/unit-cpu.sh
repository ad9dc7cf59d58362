#!/usr/bin/env bash
# Compiler launcher for build-cost.sh: runs one compile and appends its CPU seconds (user +
# system of the compiler processes) and output file to $NPU_UNIT_CPU_LOG, so the slowest units
# are ranked by CPU rather than by wall time, which a busy machine inflates.
out=""
prev=""
for a in "$@"; do
  [[ "$prev" == "-o" ]] && out="$a"
  prev="$a"
done
"$@"
rc=$?
times >"${NPU_UNIT_CPU_LOG}.$$"
# Second line of `times`: the children's user and system time as NmN.NNNs.
awk -v out="$out" 'NR==2 {split($1,u,"m"); split($2,s,"m"); printf "%.1f\t%s\n", u[1]*60+u[2]+s[1]*60+s[2], out}' \
  "${NPU_UNIT_CPU_LOG}.$$" >>"$NPU_UNIT_CPU_LOG"
rm -f "${NPU_UNIT_CPU_LOG}.$$"
exit $rc
