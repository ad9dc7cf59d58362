#!/usr/bin/env bash
# Compiler, linker and test launcher for build-cost.sh: runs one compile, link or test program
# and appends its CPU seconds (user + system of its processes) and its output file (a test: "run"
# and its command line) to $NPU_UNIT_CPU_LOG, so the costs are ranked by CPU rather than by wall
# time, which a busy machine inflates.
out=""
prev=""
for a in "$@"; do
  [[ "$prev" == "-o" ]] && out="$a"
  prev="$a"
done
label="$out"
[[ -z "$label" ]] && label="run ${1##*/} ${*:2}"
"$@"
rc=$?
times >"${NPU_UNIT_CPU_LOG}.$$"
# Second line of `times`: the children's user and system time as NmN.NNNs.
awk -v out="${label//$'\t'/ }" 'NR==2 {split($1,u,"m"); split($2,s,"m"); printf "%.2f\t%s\n", u[1]*60+u[2]+s[1]*60+s[2], out}' \
  "${NPU_UNIT_CPU_LOG}.$$" >>"$NPU_UNIT_CPU_LOG"
rm -f "${NPU_UNIT_CPU_LOG}.$$"
exit $rc
