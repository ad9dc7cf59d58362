/* The device library's C interface: open a device by name, move data to and from its DRAM, load a
 * program, start tasks by sending operands, wait for commits, read program counters and drain
 * profile queues. Every call but destroy_npu and npu_dram_free returns a status (0: success). */
#ifndef LIBNPU_NPU_H
#define LIBNPU_NPU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define NPU_API __attribute__((visibility("default")))
#else
#define NPU_API
#endif

/* The result codes, numbered from 0. */
typedef uint32_t npu_status_t;
enum {
  NPU_SUCCESS = 0,
  NPU_INVALID_CONFIG = 1,
  NPU_INVALID_PE_ID = 2,
  NPU_INVALID_DRAM_ADDR = 3,
  NPU_INVALID_MEMORY_SIZE = 4,
  NPU_INVALID_HANDLER_INDEX = 6,
  NPU_INVALID_OPERAND_INDEX = 7,
  NPU_PARSE_FAILED = 8,
  NPU_INTERRUPTED = 10,
  NPU_WAIT_TIMEOUT = 13,
  NPU_INVALID_DRAM_SIZE = 16,
  NPU_DRAM_ALLOCATION_FAILED = 18,
  NPU_NO_DEVICE = 23,
  NPU_PROGRAM_BINARY_FAILED = 25,
  NPU_WRITE_TO_DRAM_FAILED = 26,
  NPU_READ_FROM_DRAM_FAILED = 27,
  NPU_SEND_OPERAND_FAILED = 31,
  NPU_DEVICE_BUSY = 32,
  NPU_PROFILE_QUEUE_ALLOC_FAILED = 35,
  NPU_PROFILE_QUEUE_POP_FAILED = 38,
  NPU_GET_PROFILE_QUEUE_BASE_FAILED = 42,
  NPU_UNKNOWN_FAILURE = 43
};

/* An opened device. */
typedef struct npu_device npu_device_t;
/* The 216-byte hardware configuration record (the layout of npu_config::Config). */
typedef struct npu_config_record npu_config_record_t;

/* One commit: a DRAM region that a task has finished writing. */
typedef struct npu_commit {
  uint64_t address;
  uint32_t size;
} npu_commit_t;

/* Profile modes. */
enum { NPU_PROFILE_LOGGING = 0, NPU_PROFILE_SAMPLING = 1 };

NPU_API npu_status_t create_npu(const char* name, npu_device_t** out);
NPU_API void destroy_npu(npu_device_t* h);
NPU_API npu_status_t npu_get_config(npu_device_t* h, npu_config_record_t* out);
NPU_API npu_status_t npu_program_binary(npu_device_t* h, const uint8_t* program, uint32_t length);
NPU_API npu_status_t npu_dram_alloc(npu_device_t* h, uint32_t size, uint64_t* out_address);
NPU_API void npu_dram_free(npu_device_t* h, uint64_t address);
NPU_API npu_status_t npu_write_to_dram(npu_device_t* h, uint64_t address, const uint8_t* data, uint32_t length);
NPU_API npu_status_t npu_read_from_dram(npu_device_t* h, uint64_t address, uint32_t length, uint8_t* buffer);
NPU_API npu_status_t npu_send_operand_scalar(npu_device_t* h, uint16_t pe, uint16_t handler, uint8_t slot,
                                             uint32_t value);
NPU_API npu_status_t npu_send_operand_memory(npu_device_t* h, uint16_t pe, uint16_t handler, uint8_t slot,
                                             uint64_t address, uint32_t size);
NPU_API npu_status_t npu_send_operand_triple(npu_device_t* h, uint16_t pe, uint16_t handler, uint32_t first,
                                             uint32_t second, uint32_t third);
/* Blocks until one commit is reported; timeout in milliseconds, -1 for none. */
NPU_API npu_status_t npu_wait_for_commit(npu_device_t* h, npu_commit_t* out, int64_t timeout);
NPU_API npu_status_t npu_read_pc(npu_device_t* h, uint16_t pe, uint32_t* out);
NPU_API npu_status_t npu_profile_queue_alloc(npu_device_t* h, uint16_t pe, uint32_t mode, uint32_t capacity);
NPU_API npu_status_t npu_profile_queue_dealloc(npu_device_t* h, uint16_t pe, uint32_t mode);
/* Writes up to *count records and sets *count to the number written. */
NPU_API npu_status_t npu_profile_queue_pop(npu_device_t* h, uint16_t pe, uint32_t mode, uint64_t* buffer,
                                           uint32_t* count);
NPU_API npu_status_t npu_get_profile_queue_base(npu_device_t* h, uint16_t pe, uint32_t mode, uint64_t* out);

#ifdef __cplusplus
}
#endif

#endif
