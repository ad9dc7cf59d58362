#!/bin/sh
# The example's lines for what it cannot run: each names the file or the failed call with the
# status's name and the runtime's text (the text alone where it opens with that name), and nothing
# reports success.
#   example_refusals.sh WRITE_EXAMPLE_PROGRAM LIBNPU ZUL_EXAMPLE   (in a scratch folder)
set -u
write=$1 libnpu=$2 example=$3
failures=0
"$write" program.enf script.txt || exit 1
: > empty.enf
mkdir -p folder.enf
head -c 100 program.enf > cut.enf

# expect CODE LINE [VAR=VALUE] FILE: the example exits CODE and its last line on stderr is LINE.
expect() {
  code=$1 line=$2
  shift 2
  env ZUL_LIBNPU_PATH="$libnpu" NPU_STANDIN_SCRIPT=script.txt NPU_LOG=off "$@" > out.txt 2> err.txt
  got=$?
  last=$(tail -n 1 err.txt)
  if [ "$got" != "$code" ] || [ "$last" != "$line" ]; then
    echo "FAIL: $*: exit $got (want $code), last line: $last"
    echo "  want: $line"
    failures=$((failures + 1))
  fi
}

give="give a compiled program (an enf file)"
expect 2 "zul_example: cannot read 'missing.enf': No such file or directory: $give" "$example" missing.enf
expect 2 "zul_example: cannot read 'folder.enf': Is a directory: $give" "$example" folder.enf
expect 2 "zul_example: 'empty.enf' is empty: $give" "$example" empty.enf
expect 1 "zul_example: zul_session_create: incompatible_model: incompatible model image: Error: cyclic redundancy check failed: the program's bytes do not match the checksum its header holds: the file is damaged (cut short or changed since it was written) or is not a compiled program; copy the file whole again, or compile the model again" \
  "$example" cut.enf
expect 1 "zul_example: zul_session_create: npu_init_failed: fail to initialize npu 'npu9pe0': Error: no_device: the device library has no device npu9pe0: name one it has (NPU_DEVNAME, npu0pe0 when unset, or the session's device option)" \
  NPU_DEVNAME=npu9pe0 "$example" program.enf
# A hardware configuration that cannot be made: the runtime's refusal keeps every layer of it (the
# key and what to give), as the other tools print it, not the check's fixed text alone.
printf 'architecture_id: 1\n' > vantorin_without_pages.yaml
chooses="NPU_GLOBAL_CONFIG_PATH (or KRT_CONFIG_PATH) chooses the hardware configuration: give it a built-in name (ostrel, ostrel-2pe, ostrel-b0, ostrel-b0-2pe, vantorin, vantorin-2pe, vantorin-4pe, 1dpes, 4dpes, 8dpes, 16dpes) or the path of a configuration YAML file, or unset it for ostrel"
expect 1 "zul_example: zul_session_create: npu_init_failed: fail to initialize npu 'npu0pe0': attempt to divide by zero: the hardware configuration's physical_pages is 0, and size_sram_slice_address_space is virtual_pages x (size_actual_sram_slice / physical_pages): give the number of physical pages, at least 1: $chooses" \
  NPU_GLOBAL_CONFIG_PATH=vantorin_without_pages.yaml "$example" program.enf
printf 'architecture_id: 1000\nsize_instruction_memory: 1073741824\n' > first_generation_large_memory.yaml
expect 1 "zul_example: zul_session_create: npu_init_failed: fail to initialize npu 'npu0pe0': assertion failed: self.size_instruction_memory() <= (1 << OSTREL_INSTRUCTION_ADDR_BIT_LEN): the hardware configuration's size_instruction_memory 1073741824 is more than the 1048576 bytes (1 << 20) that the first generation addresses, and architecture_id 1000 (OstrelRunningOnVantorin) is of the first generation: give size_instruction_memory at most 1048576, or architecture_id 1 (Vantorin) for a second-generation device: $chooses" \
  NPU_GLOBAL_CONFIG_PATH=first_generation_large_memory.yaml "$example" program.enf
# More PEs than ids reach: the whole NPU's name is refused at the key, not inside the runtime.
printf 'num_pe: 300\n' > many_pes.yaml
expect 1 "zul_example: zul_session_create: npu_init_failed: fail to initialize npu 'npu0': assertion failed: self.num_pe <= 64: the hardware configuration's num_pe 300 is more than the 64 processing elements a device addresses (ids 0 to 63): give the number of processing elements, from 1 to 64: $chooses" \
  NPU_DEVNAME=npu0 NPU_GLOBAL_CONFIG_PATH=many_pes.yaml "$example" program.enf
# The stand-in device reports the process's configuration, as a device of the platform would: a
# program compiled for another is refused with both names and what to do.
expect 1 "zul_example: zul_session_create: internal error: incompatible configuration. (left: program, right: device) (size_actual_sram_slice !(262144 == 524288)): the program was compiled for the hardware configuration 'ostrel', and the device reports the hardware configuration 'vantorin': compile the model again for the device's (NPU_GLOBAL_CONFIG_PATH=vantorin), or run the program on a device of the program's configuration" \
  NPU_GLOBAL_CONFIG_PATH=vantorin "$example" program.enf
expect 0 "" "$example" program.enf
grep -q "2 tasks finished" out.txt || { echo "FAIL: the program did not run through"; failures=$((failures + 1)); }
[ "$failures" = 0 ] && echo "example refusals: all as expected"
exit "$failures"
