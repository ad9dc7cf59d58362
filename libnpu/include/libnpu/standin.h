/* Control of the stand-in device library, for tests: what the device reports as its configuration,
 * what a started task does, which faults the calls report, and what happened. Not part of the
 * device library's interface; a real device library has none of it.
 *
 * The stand-in has NPUs npu0 to npu7, each with the processing elements of its configuration
 * (num_pe): create_npu returns NPU_NO_DEVICE, with a line on stderr saying what there is, for a
 * name of another form, another NPU or elements past num_pe.
 *
 * A processing element serves one opener at a time: create_npu returns NPU_DEVICE_BUSY for a name
 * that shares one with an open device, whichever form each has ("npu0pe0", "npu0pe0-1" for
 * elements 0 to 1, "npu0" for all of NPU 0).
 *
 * A task starts on (pe, handler) when its operand set is complete: a triple (entry, base low,
 * base high), or scalars in slots 0 and 1 (and 2 and 3 on a Vantorin configuration). It then runs
 * the actions scripted for (pe, handler), in order; tasks run one at a time in start order, on
 * the device's own thread or, for a task without sleeps started while the device is idle, on the
 * starting thread before the call returns. Offsets are relative to the DRAM base address the
 * operands carried. A task without a script completes at once: it commits what the loaded program
 * declares for it and writes nothing. A program binary that begins with the line
 * "# stand-in program" declares its tasks' commits in task and commit lines (as below; a binary
 * that begins so and holds other lines is refused with NPU_PROGRAM_BINARY_FAILED); any other
 * binary declares none, and its unscripted tasks do nothing.
 *
 * The script file named by NPU_STANDIN_SCRIPT, when set, is read at every create_npu in place of
 * the one read before (scripts set through this header win for the same task); a file that cannot
 * be read or parsed fails create_npu with NPU_PARSE_FAILED and a line on stderr naming the file,
 * the line and what was expected, and a task without a commit line gets a warning there (the
 * device waits for ever for a commit by default); NPU_LOG filters those lines as the runtime's log,
 * for the target "libnpu" ("off", "error", "libnpu=off", ...). Its lines:
 *   task PE HANDLER          following actions belong to (PE, HANDLER)
 *   write OFFSET HEX         write the bytes (hex digits) at base + OFFSET
 *   commit OFFSET SIZE       report a commit of SIZE bytes at base + OFFSET
 *   sleep MICROSECONDS
 *   fault CALL STATUS [AFTER [TIMES]]
 *   config NAME              the built-in configuration the device reports
 * with "#" starting a comment. */
#ifndef LIBNPU_STANDIN_H
#define LIBNPU_STANDIN_H

#include <stdint.h>

#include "libnpu/npu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets scripts, faults, records and settings (call with no device open). */
NPU_API void npu_standin_reset(void);
/* The configuration npu_get_config reports (default: the process's, from NPU_GLOBAL_CONFIG_PATH or
 * KRT_CONFIG_PATH, else the built-in "ostrel"; one that cannot be made fails create_npu with
 * NPU_INVALID_CONFIG and a line on stderr). */
NPU_API void npu_standin_set_config(const npu_config_record_t* config);
/* Non-zero when NAME is a built-in configuration, which then becomes the one reported. */
NPU_API int npu_standin_set_config_by_name(const char* name);
/* The address of the first DRAM block (default 0); a multiple of the DRAM alignment. */
NPU_API void npu_standin_set_dram_origin(uint64_t address);
/* The call named CALL ("create_npu", "npu_get_config", "npu_dram_alloc", "npu_program_binary",
 * "npu_wait_for_commit", "npu_write_to_dram", "npu_read_from_dram", "npu_send_operand",
 * "npu_read_pc", "npu_profile_queue_pop", ...) returns STATUS, after AFTER calls that succeed, for
 * TIMES calls (0: every later call). */
NPU_API void npu_standin_inject(const char* call, uint32_t status, uint32_t after, uint32_t times);
/* How many calls of CALL (a name as above) were made since the reset, failed ones included: with
 * AFTER = that count minus one, a fault hits the last call of a run made again alike. */
NPU_API uint32_t npu_standin_call_count(const char* call);
/* Forgets the faults injected through this header (those of a script file stay). */
NPU_API void npu_standin_clear_faults(void);

NPU_API void npu_standin_script_write(uint16_t pe, uint16_t handler, uint64_t offset, const uint8_t* data,
                                      uint32_t length);
NPU_API void npu_standin_script_commit(uint16_t pe, uint16_t handler, uint64_t offset, uint32_t size);
NPU_API void npu_standin_script_sleep(uint16_t pe, uint16_t handler, uint32_t microseconds);
/* Reports a commit on every open device at once, as if a task had made it. */
NPU_API void npu_standin_emit_commit(uint64_t address, uint32_t size);

NPU_API void npu_standin_set_pc(uint16_t pe, uint32_t pc);
/* Queues profile records for (pe, mode); the next pop may report REPORTED in place of the count
 * it wrote when REPORTED is not 0 (to model a library that overstates it). */
NPU_API void npu_standin_push_profile(uint16_t pe, uint32_t mode, const uint64_t* records, uint32_t n);
NPU_API void npu_standin_set_pop_report(uint32_t reported);

/* What the device saw since the last reset. */
typedef struct npu_standin_stats {
  uint32_t open_devices;
  uint32_t create_calls;
  uint32_t destroy_calls;
  uint32_t dram_blocks; /* live blocks over all devices */
  uint32_t program_loads;
  uint32_t tasks_started;
  uint32_t commit_waits_blocked; /* callers inside npu_wait_for_commit now */
  uint32_t profile_queues;       /* live profile queues over all devices */
} npu_standin_stats_t;
NPU_API void npu_standin_stats(npu_standin_stats_t* out);

/* One operand as sent: kind 0 scalar, 1 memory, 2 triple (values in value, size, extra). */
typedef struct npu_standin_operand {
  uint32_t kind;
  uint16_t pe;
  uint16_t handler;
  uint8_t slot;
  uint64_t value;
  uint32_t size;
  uint32_t extra;
} npu_standin_operand_t;
/* Copies up to CAPACITY of the operands sent since the reset (the first 65536 are kept); returns
 * how many were sent. */
NPU_API uint32_t npu_standin_operands(npu_standin_operand_t* out, uint32_t capacity);
/* Why the last create_npu refused the script file (also written to stderr), or "". */
NPU_API const char* npu_standin_last_error(void);
/* The name of the last device opened, or "" (valid until the next create_npu or reset). */
NPU_API const char* npu_standin_last_device_name(void);

#ifdef __cplusplus
}
#endif

#endif
