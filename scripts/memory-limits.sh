#!/usr/bin/env bash
# Runs the main job and npu_eval on a model (the demo model by default) under address-space limits
# (ulimit -v) from 100 MB to 4 GB in steps of 50 MB, a few at a time, and checks that every run ends
# with exit 0, or exit 1 and a text on stderr: never a signal, glibc's exit 127, or a file left
# under its own name while cut short. Run by hand (it takes long); it builds nothing: build the
# module and npu_eval first (scripts/run.sh --eval).
#   bash scripts/memory-limits.sh [MODEL.onnx] [-P PARALLEL] [--from MB] [--to MB] [--step MB]
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${NPU_BUILD_DIR:-$root/build}"
model="$root/.deps/models/ocr_cls.onnx"
parallel=4 from=100 to=4096 step=50
while [ $# -gt 0 ]; do
  case "$1" in
    -P) parallel="$2"; shift 2 ;;
    --from) from="$2"; shift 2 ;;
    --to) to="$2"; shift 2 ;;
    --step) step="$2"; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    -*) echo "error: unknown option $1 (--help lists the options)" >&2; exit 2 ;;
    *) model="$1"; shift ;;
  esac
done
for f in "$build/tools/npu_eval" "$build/python"; do
  [ -e "$f" ] || { echo "error: $f is missing: build it first (scripts/run.sh --eval)" >&2; exit 2; }
done
[ -f "$model" ] || { echo "error: model file '$model' does not exist" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One run: TOOL (job or eval) under LIMIT MB; prints one line "LIMIT TOOL rc=N ok|BAD: last stderr line".
one() {
  local tool="$1" mb="$2" dir="$work/$1-$2" rc
  mkdir -p "$dir/out"
  (
    ulimit -v $((mb * 1024))
    if [ "$tool" = job ]; then
      PYTHONPATH="$build/python" exec /usr/bin/python3 "$root/scripts/main_job.py" "$model" --out "$dir/out"
    else
      exec "$build/tools/npu_eval" "$model"
    fi
  ) >"$dir/stdout" 2>"$dir/stderr" </dev/null
  rc=$?
  local last verdict=ok
  last="$(grep -v '^\s*$' "$dir/stderr" | tail -n 1)"
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 1 ]; then verdict=BAD; fi
  if [ "$rc" -ne 0 ] && [ -z "$last" ]; then verdict=BAD; last="(no text)"; fi
  if grep -q "Traceback\|terminate called\|ABORT\|Fatal glibc" "$dir/stderr"; then verdict=BAD; fi
  # Every file written is whole: no temporary left, each IR decodes, each drawing ends.
  if ls "$dir/out" | grep -q '\.part$'; then verdict=BAD; last="a .part file was left: $last"; fi
  for f in "$dir"/out/*.svg; do
    [ -e "$f" ] && ! tail -c 20 "$f" | grep -q '</svg>' && { verdict=BAD; last="cut-short $f"; }
  done
  for f in "$dir"/out/*.json; do
    [ -e "$f" ] && ! /usr/bin/python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$f" 2>/dev/null && {
      verdict=BAD; last="cut-short $f"; }
  done
  echo "$mb $tool rc=$rc $verdict: $last"
}
export -f one
export root build model work

{ seq "$from" "$step" "$to"; [ $(((to - from) % step)) -ne 0 ] && echo "$to"; } | awk '{print "job " $1; print "eval " $1}' |
  xargs -P "$parallel" -n 2 bash -c 'one "$0" "$1"' | sort -n -k1,1 -k2,2 | tee "$work/results"
bad=$(grep -c ' BAD: ' "$work/results")
echo "$(grep -c ' ok: ' "$work/results") passed, $bad failed"
[ "$bad" -eq 0 ]
