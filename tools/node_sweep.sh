#!/usr/bin/env bash
# Imports every ONNX node-test model with npu_import and counts the outcomes: imported (all
# native, or with ONNX Runtime operators) or refused with an importer error naming the node or
# tensor. A crash, a hang or an error that names neither fails the sweep. The models go to
# npu_import in batches (one process start-up per batch); a batch that crashes or hangs marks the
# model it was importing as bad (rc 1 only says that some model was refused).
set -u
importer="$1"
data="${2:-/usr/share/libonnx-testdata/data/node}"

classify_batch() {
  local out rc
  out="$(timeout 120 "$importer" "$@" 2>&1)"
  rc=$?
  # One line per section ("== <path>" and what follows): native, hosted, named or bad.
  awk -v rc="$rc" '
    function flush() {
      if (path == "") return
      if (error != "") {
        if (error ~ /the failing node is|the failing tensor is/) print "named"
        else print "bad " path ": " error
      } else if (done) print (hosted ? "hosted" : "native")
      else print "bad " rc " " path ": " last
    }
    /^== / { flush(); path = substr($0, 4); error = ""; hosted = 0; done = 0; last = ""; next }
    error != "" { error = error " " $0; next }
    /^error: / { error = $0; next }
    /OnnxRuntime\(/ { hosted = 1 }
    / operators \(.* native, .* on ONNX Runtime\)/ { done = 1 }
    { last = $0 }
    END { flush() }' <<<"$out"
}
export -f classify_batch
export importer

results="$(ls "$data"/*/model.onnx | xargs -n 64 -P 4 bash -c 'classify_batch "$@"' _)"
count() { grep -c "^$1" <<<"$results"; }
grep "^bad" <<<"$results"
echo "models: $(wc -l <<<"$results"); imported: all native $(count native)," \
     "with ONNX Runtime operators $(count hosted); importer errors naming the node or tensor:" \
     "$(count named); other: $(count bad)"
[ "$(count bad)" -eq 0 ]
