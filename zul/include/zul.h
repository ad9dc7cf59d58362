/* The runtime's C interface: sessions, completion queues, model descriptions, tensors and the
 * process-wide functions. Every handle is opaque; each creating function has its release. */
#ifndef ZUL_H
#define ZUL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUL_API __attribute__((visibility("default")))

typedef uint32_t zul_error_code_t;
enum {
  zul_error_code_success = 0,
  zul_error_code_npu_init_failed = 1,
  zul_error_code_model_creation_failed = 2,
  zul_error_code_run_failed = 3,
  zul_error_code_invalid_input_index = 4,
  zul_error_code_invalid_output_index = 5,
  zul_error_code_invalid_buffer_size = 6,
  zul_error_code_invalid_inputs = 7,
  zul_error_code_invalid_outputs = 8,
  zul_error_code_no_task = 9,
  zul_error_code_queue_wait_timeout = 11,
  zul_error_code_queue_no_data = 12,
  zul_error_code_incompatible_model = 13,
  zul_error_code_compilation_failed = 14,
  zul_error_code_internal_error = 15,
  zul_error_code_invalid_yaml = 16,
  zul_error_code_incompatible_client = 17,
  zul_error_code_api_client_init_failed = 18,
  zul_error_code_no_api_key = 19,
  zul_error_code_null_pointer = 20,
  zul_error_code_invalid_session_options = 21,
  zul_error_code_completion_queue_closed = 22,
  zul_error_code_device_busy = 23,
  zul_error_code_tensor_name_not_found = 24,
  zul_error_code_unsupported_feature = 25,
  zul_error_code_interrupted = 26,
  zul_error_code_npu_error = 27,
  zul_error_code_queue_full = 28,
  zul_error_code_queue_empty = 29,
  zul_error_code_invalid_compiler_config = 30
};

typedef struct zul_session_option zul_session_option_t;
typedef struct zul_session zul_session_t;
typedef struct zul_async_session zul_async_session_t;
typedef struct zul_completion_queue zul_completion_queue_t;
typedef struct zul_model zul_model_t;
typedef struct zul_tensor_desc zul_tensor_desc_t;
typedef struct zul_tensor zul_tensor_t;
typedef struct zul_tensor_array zul_tensor_array_t;
typedef void (*zul_release_fn)(uint8_t* data, uint64_t len);

/* Process-wide functions. */
ZUL_API const char* version(void);
ZUL_API const char* git_short_hash(void);
ZUL_API const char* build_timestamp(void);
/* 0 off, 1 error, 2 warn, 3 info, 4 debug, 5 trace; NPU_LOG, when set, decides instead. */
ZUL_API void enable_logging(uint32_t level);
/* Ctrl-C ends the process with status 130. */
ZUL_API void register_signal_handler(void);
/* The bzip2 library's error hook: an internal error of that library ends the process with
   "bz internal error: {errcode}" (status 101). */
ZUL_API void bz_internal_error(int errcode);
/* The built-in configuration "ostrel" or "ostrel-2pe" (any case), else null. Static. */
ZUL_API const void* get_npu_spec(const char* name);
ZUL_API void zul_string_destroy(char* s);
ZUL_API void zul_buffer_destroy(uint8_t* buffer, uint64_t capacity);

/* Why a call failed, without printing: read right after a call returned a status other than 0
 * (or a creator returned null). */
/* The text of the last failure on the calling thread: the runtime error's own text followed by
 * its causes ("outer: cause: root"); "" while no call on this thread has failed. A call that
 * succeeds leaves it as it is; valid until the next failing call on this thread. */
ZUL_API const char* zul_last_error_message(void);
/* The fixed name of a status code: "success", "npu_init_failed", ... (the name in
 * zul_error_code_NAME), or "unknown" for a code that is none of them. Static. */
ZUL_API const char* zul_error_code_name(zul_error_code_t code);

/* Profiling of the calling thread. */
typedef struct zul_profiler_guard zul_profiler_guard_t;
typedef struct zul_profiler_record zul_profiler_record_t;
/* Writes the thread's trace spans, and those of runtime cores it opens from now on, to a duplicate
   of the descriptor `file` of the YAML text `config` ({file: 3}): Chrome trace events when `format`
   is 0, else CSV rows of the categories in `categories` (bit 0 "Zul", bit 1 "NPU"; spans without a
   category always). 16 when `config` is no such text or `file` cannot be duplicated, 20 for a null
   pointer. */
ZUL_API zul_error_code_t profiler_enable(uint32_t categories, uint32_t format, const char* config,
                                         zul_profiler_guard_t** guard);
/* On the enabling thread: restores what was before and finishes the output. Releases the guard. */
ZUL_API void profiler_disable(zul_profiler_guard_t* guard);
/* A host interval named `name`, written when it ends while profiling; never null. */
ZUL_API zul_profiler_record_t* profiler_record_start(const char* name);
ZUL_API void profiler_record_end(zul_profiler_record_t* record);

/* Session options. */
ZUL_API zul_session_option_t* zul_session_option_create(void);
ZUL_API void zul_session_option_set_device(zul_session_option_t* o, const char* device);
ZUL_API void zul_session_option_set_worker_num(zul_session_option_t* o, uint64_t n);
ZUL_API void zul_session_option_set_batch_size(zul_session_option_t* o, uint64_t n);
ZUL_API void zul_session_option_set_input_queue_size(zul_session_option_t* o, uint64_t n);
ZUL_API void zul_session_option_set_output_queue_size(zul_session_option_t* o, uint64_t n);
ZUL_API zul_error_code_t zul_session_option_set_compiler_config(zul_session_option_t* o, const char* yaml);
ZUL_API void zul_session_option_set_compiler_log_path(zul_session_option_t* o, const char* path);
ZUL_API void zul_session_option_enable_compiler_hints(zul_session_option_t* o, bool enable);
ZUL_API void zul_session_option_destroy(zul_session_option_t* o);

/* Blocking sessions. Every creator checks its out-parameters before it makes anything; a program
 * whose tensors the device cannot hold is refused (13 for the sessions, 2 for the older models).
 * So is a damaged program that starts an execution on a processing element the device lacks, or
 * whose model instance needs a DRAM block of more than 4294967295 B (13 and 2 alike). */
ZUL_API zul_error_code_t zul_session_create(const uint8_t* program, uint64_t len, const zul_session_option_t* options,
                                            zul_session_t** session);
/* The two run functions refuse, before the run, a tensor that is not the model's at its position
 * (another shape or element type, arrays swapped included): 7 for an input, 8 for an output. */
ZUL_API zul_error_code_t zul_session_run(zul_session_t* session, const zul_tensor_array_t* inputs,
                                         zul_tensor_array_t* outputs);
ZUL_API zul_error_code_t zul_session_run_with(zul_session_t* session, const char* const* input_names,
                                              uint64_t input_count, const char* const* output_names,
                                              uint64_t output_count, const zul_tensor_array_t* inputs,
                                              zul_tensor_array_t* outputs);
ZUL_API const zul_model_t* zul_session_get_model(const zul_session_t* session);
ZUL_API void zul_session_destroy(zul_session_t* session);

/* Asynchronous sessions and completion queues. The receive functions return true while the
 * queue works (code 0 with a result, 12 or 11 without); false for a failed result (its code)
 * or a finished queue (22). */
ZUL_API zul_error_code_t zul_async_session_create(const uint8_t* program, uint64_t len,
                                                  const zul_session_option_t* options, zul_async_session_t** session,
                                                  zul_completion_queue_t** queue);
/* 7, before anything is queued, for an input tensor that is not the model's at its position. */
ZUL_API zul_error_code_t zul_async_session_run(zul_async_session_t* session, void* context,
                                               const zul_tensor_array_t* inputs);
ZUL_API const zul_model_t* zul_async_session_get_model(const zul_async_session_t* session);
ZUL_API void zul_async_session_destroy(zul_async_session_t* session);
ZUL_API bool zul_completion_queue_next(zul_completion_queue_t* queue, void** context, zul_tensor_array_t** outputs,
                                       zul_error_code_t* code);
ZUL_API bool zul_completion_queue_try_next(zul_completion_queue_t* queue, void** context,
                                           zul_tensor_array_t** outputs, zul_error_code_t* code);
ZUL_API bool zul_completion_queue_next_timeout(zul_completion_queue_t* queue, uint64_t timeout_ms, void** context,
                                               zul_tensor_array_t** outputs, zul_error_code_t* code);
ZUL_API void zul_completion_queue_destroy(zul_completion_queue_t* queue);

/* Model descriptions (owned by their session). */
ZUL_API uint64_t zul_input_num(const zul_model_t* model);
ZUL_API uint64_t zul_output_num(const zul_model_t* model);
ZUL_API const zul_tensor_desc_t* zul_input_desc(const zul_model_t* model, uint64_t index);
ZUL_API const zul_tensor_desc_t* zul_output_desc(const zul_model_t* model, uint64_t index);
ZUL_API const zul_tensor_desc_t* zul_tensor_desc_by_name(const zul_model_t* model, const char* name);
ZUL_API char* zul_tensor_name(const zul_tensor_desc_t* desc);
ZUL_API uint64_t zul_tensor_dim_num(const zul_tensor_desc_t* desc);
ZUL_API uint64_t zul_tensor_dim(const zul_tensor_desc_t* desc, uint64_t index);
ZUL_API uint64_t zul_tensor_stride(const zul_tensor_desc_t* desc, uint64_t index);
ZUL_API uint32_t zul_tensor_axis(const zul_tensor_desc_t* desc, uint64_t index);
ZUL_API uint32_t zul_tensor_dtype(const zul_tensor_desc_t* desc);
ZUL_API zul_error_code_t zul_tensor_quantization_parameter(const zul_tensor_desc_t* desc, double* scale,
                                                           int32_t* zero_point);
ZUL_API uint64_t zul_tensor_len(const zul_tensor_desc_t* desc);
ZUL_API uint64_t zul_tensor_size(const zul_tensor_desc_t* desc);

/* Tensors and tensor arrays. A creator or zul_tensor_buffer whose memory cannot be had logs the
 * failure and returns null. So does zul_tensor_create_with_buffer for a length other than the
 * description's size (or 0), leaving the caller's memory unreleased: "[internal exception] fail to
 * create tensor from tensor description: Invalid buffer length(...)". */
ZUL_API zul_tensor_t* zul_tensor_create(const zul_tensor_desc_t* desc);
ZUL_API zul_tensor_t* zul_tensor_create_with_buffer(const zul_tensor_desc_t* desc, uint8_t* data, uint64_t len,
                                                    zul_release_fn release);
/* Releases a tensor made by the two creators above; an array's tensor is left alone. */
ZUL_API void zul_tensor_destroy(zul_tensor_t* tensor);
/* The buffer's data: a tensor without one gets a new buffer of zul_tensor_buffer_size bytes; one
 * that tensor_set_buffer refused (and kept) is returned as it is. */
ZUL_API uint8_t* zul_tensor_buffer(zul_tensor_t* tensor);
ZUL_API uint64_t zul_tensor_buffer_size(const zul_tensor_t* tensor);
ZUL_API zul_tensor_array_t* zul_tensor_array_create_inputs(const zul_model_t* model);
ZUL_API zul_tensor_array_t* zul_tensor_array_create_outputs(const zul_model_t* model);
ZUL_API zul_tensor_array_t* zul_tensor_array_create_by_names(const zul_model_t* model, const char* const* names,
                                                             uint64_t count);
ZUL_API zul_tensor_array_t* zul_tensor_array_allocate_inputs(const zul_model_t* model);
ZUL_API zul_tensor_array_t* zul_tensor_array_allocate_outputs(const zul_model_t* model);
ZUL_API zul_tensor_array_t* zul_tensor_array_allocate_by_names(const zul_model_t* model, const char* const* names,
                                                               uint64_t count);
ZUL_API zul_tensor_t* zul_tensor_array_get(zul_tensor_array_t* array, uint64_t index);
ZUL_API uint64_t zul_tensor_array_len(const zul_tensor_array_t* array);
ZUL_API void zul_tensor_array_destroy(zul_tensor_array_t* array);

/* The older synchronous model and task families. */
typedef struct zul_handle zul_handle_t;
typedef struct zul_sync_model zul_sync_model_t;
typedef struct zul_task_model zul_task_model_t;
typedef struct zul_task zul_task_t;
typedef void (*zul_output_callback_t)(uint64_t user, uint32_t output, const uint8_t* data, uint64_t size);
/* Called on the task's worker thread, where zul_last_error_message holds the failure's text. */
typedef void (*zul_error_callback_t)(uint64_t user, zul_error_code_t code);
typedef void (*zul_finish_callback_t)(uint64_t user);

/* The creators of this family (create_zul, zul_create_sync_model, zul_create_task_model,
 * model_input_tensor, model_output_tensor, task_model_get_task, task_model_try_get_task) set their
 * out-parameter to NULL when they fail; the session creators leave theirs as it was. */
ZUL_API zul_error_code_t create_zul(zul_handle_t** handle);
ZUL_API void destroy_zul(zul_handle_t* handle);
ZUL_API zul_error_code_t zul_create_sync_model(zul_handle_t* handle, const uint8_t* program, uint64_t len,
                                               zul_sync_model_t** model);
ZUL_API void destroy_sync_model(zul_sync_model_t* model);
ZUL_API uint32_t model_count_inputs(const zul_sync_model_t* model);
ZUL_API uint32_t model_count_outputs(const zul_sync_model_t* model);
ZUL_API zul_error_code_t model_input_tensor(zul_sync_model_t* model, uint32_t index, zul_tensor_t** tensor);
ZUL_API zul_error_code_t model_output_tensor(zul_sync_model_t* model, uint32_t index, zul_tensor_t** tensor);
/* 3 when an input's buffer is not exactly its size ("Invalid buffer length(...)"). */
ZUL_API zul_error_code_t model_run(zul_sync_model_t* model);
/* The data and the buffer's own length (which a refused tensor_set_buffer leaves unlike the size);
 * 20 for a null tensor or out-parameter. The two functions after it return 6 for a buffer that is
 * not the tensor's size (an empty one too: a run would refuse it), keeping it in the tensor, and
 * 20 for null data with a non-zero length, as the model creators do for a null program. */
ZUL_API zul_error_code_t tensor_get_buffer(zul_tensor_t* tensor, uint8_t** data, uint64_t* len);
ZUL_API zul_error_code_t tensor_set_buffer(zul_tensor_t* tensor, uint8_t* data, uint64_t len, zul_release_fn release);
ZUL_API zul_error_code_t tensor_fill_buffer(zul_tensor_t* tensor, const uint8_t* data, uint64_t len);
/* 2 also when its tasks' instances would need more host memory than the process has available
 * (MemAvailable, or its memory cgroup's limit less its usage where that is less). */
ZUL_API zul_error_code_t zul_create_task_model(zul_handle_t* handle, const uint8_t* program, uint64_t len,
                                               uint32_t batch_size, zul_output_callback_t output,
                                               zul_error_callback_t error, zul_finish_callback_t finish,
                                               zul_task_model_t** model);
ZUL_API void destroy_task_model(zul_task_model_t* model);
/* A task whose run fails is not used again. Once every task has failed, task_model_get_task and
 * task_model_try_get_task return 9 at once (the text names the first failure), and
 * task_model_is_all_task_done, which tells whether no task is taken or running, is true. */
ZUL_API zul_error_code_t task_model_get_task(zul_task_model_t* model, zul_task_t** task);
ZUL_API zul_error_code_t task_model_try_get_task(zul_task_model_t* model, zul_task_t** task);
ZUL_API bool task_model_is_all_task_done(const zul_task_model_t* model);
ZUL_API uint8_t* task_input(zul_task_t* task, uint32_t column);
ZUL_API uint64_t task_input_size(zul_task_t* task, uint32_t column);
/* Consumes the task, whatever the result. */
ZUL_API zul_error_code_t task_execute(zul_task_t* task, uint64_t user);
ZUL_API void destroy_task(zul_task_t* task);

#ifdef __cplusplus
}
#endif

#endif /* ZUL_H */
