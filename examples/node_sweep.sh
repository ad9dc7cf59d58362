#!/usr/bin/env bash
# Imports every ONNX node-test model with npu_import and counts the outcomes: imported (all
# native, or with ONNX Runtime operators) or refused with an importer error naming the node or
# tensor. A crash, a hang or an error that names neither fails the sweep.
set -u
importer="$1"
data="${2:-/usr/share/libonnx-testdata/data/node}"

classify() {
  local out rc
  out="$(timeout 20 "$importer" "$1" 2>&1)"
  rc=$?
  if [ $rc -eq 0 ]; then
    if grep -q "OnnxRuntime(" <<<"$out"; then echo "hosted"; else echo "native"; fi
  elif [ $rc -eq 1 ] && grep -q -e "the failing node is" -e "the failing tensor is" <<<"$out"; then
    echo "named"
  else
    echo "bad $rc $1: $(tail -1 <<<"$out")"
  fi
}
export -f classify
export importer

results="$(ls "$data"/*/model.onnx | xargs -P 4 -I{} bash -c 'classify "$1"' _ {})"
count() { grep -c "^$1" <<<"$results"; }
grep "^bad" <<<"$results"
echo "models: $(wc -l <<<"$results"); imported: all native $(count native), with ONNX Runtime operators" \
     "$(count hosted); importer errors naming the node or tensor: $(count named); other: $(count bad)"
[ "$(count bad)" -eq 0 ]
