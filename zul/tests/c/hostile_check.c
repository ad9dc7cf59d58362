/* The C interface against programs and calls that must not end the process: sizes no device
 * holds, null out-parameters and data pointers, buffers that do not fit their tensors, runs
 * refused for them, memory that cannot be had, instances the host cannot hold.
 *   hostile_check CASE DIR   (DIR holds program.enf and the variants write_example_program writes)
 * Prints "CASE: ok" and exits 0 when every check of the case holds; exits 77 when the machine
 * cannot run the case; else names the failed check. */
#define _DEFAULT_SOURCE
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "check.h"
#include "zul.h"

static const char* dir;

static uint8_t* read_program(const char* name, uint64_t* len) {
  char path[4096];
  FILE* f;
  uint8_t* data;
  long n;
  snprintf(path, sizeof path, "%s/%s", dir, name);
  if ((f = fopen(path, "rb")) == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  n = ftell(f);
  fseek(f, 0, SEEK_SET);
  data = malloc((size_t)n);
  if (data == NULL || fread(data, 1, (size_t)n, f) != (size_t)n) {
    free(data);
    data = NULL;
  }
  fclose(f);
  *len = (uint64_t)n;
  return data;
}

static long resident_bytes(void) {
  long pages = 0, resident = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == NULL) return -1;
  if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = -1;
  fclose(statm);
  return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
}

static int thread_count(void) {
  int n = 0;
  struct dirent* e;
  DIR* d = opendir("/proc/self/task");
  if (d == NULL) return -1;
  while ((e = readdir(d)) != NULL) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

/* A program that declares an input no device can hold (or whose size in bytes overflows) is
 * refused when it is loaded, by every creating function, with a status; the process goes on. */
static int huge_programs(void) {
  const char* names[] = {"huge.enf", "overflow.enf"};
  size_t i;
  for (i = 0; i < 2; ++i) {
    uint64_t len = 0;
    uint8_t* program = read_program(names[i], &len);
    zul_session_t* session = NULL;
    zul_async_session_t* async_session = NULL;
    zul_completion_queue_t* queue = NULL;
    zul_handle_t* runtime = NULL;
    zul_sync_model_t* model = NULL;
    zul_task_model_t* tasks = NULL;
    CHECK(program != NULL);
    CHECK(zul_session_create(program, len, NULL, &session) == zul_error_code_incompatible_model && session == NULL);
    CHECK(zul_async_session_create(program, len, NULL, &async_session, &queue) == zul_error_code_incompatible_model);
    CHECK(async_session == NULL && queue == NULL);
    CHECK(create_zul(&runtime) == zul_error_code_success);
    CHECK(zul_create_sync_model(runtime, program, len, &model) == zul_error_code_model_creation_failed && model == NULL);
    CHECK(zul_create_task_model(runtime, program, len, 0, NULL, NULL, NULL, &tasks) ==
              zul_error_code_model_creation_failed &&
          tasks == NULL);
    destroy_zul(runtime);
    free(program);
  }
  return 0;
}

/* A null out-parameter is refused before anything is made: no session is left holding the
 * device or its threads, so the next creation succeeds. */
static int null_out_parameters(void) {
  uint64_t len = 0;
  uint8_t* program = read_program("program.enf", &len);
  zul_session_t* session = NULL;
  zul_async_session_t* async_session = NULL;
  zul_completion_queue_t* queue = NULL;
  const int threads = thread_count();
  CHECK(program != NULL && threads > 0);
  CHECK(zul_session_create(program, len, NULL, NULL) == zul_error_code_internal_error);
  CHECK(zul_async_session_create(program, len, NULL, NULL, &queue) == zul_error_code_internal_error && queue == NULL);
  CHECK(zul_async_session_create(program, len, NULL, &async_session, NULL) == zul_error_code_internal_error);
  CHECK(async_session == NULL);
  CHECK(thread_count() == threads);
  CHECK(zul_session_create(program, len, NULL, &session) == zul_error_code_success && session != NULL);
  zul_session_destroy(session);
  CHECK(zul_async_session_create(program, len, NULL, &async_session, &queue) == zul_error_code_success);
  /* The receive functions check theirs before a result is taken. */
  {
    void* context = NULL;
    zul_tensor_array_t* outputs = NULL;
    zul_error_code_t code = 0;
    CHECK(!zul_completion_queue_try_next(queue, NULL, &outputs, &code) && code == zul_error_code_internal_error);
    CHECK(!zul_completion_queue_next_timeout(queue, 10, &context, NULL, &code) && code == zul_error_code_internal_error);
  }
  zul_async_session_destroy(async_session);
  zul_completion_queue_destroy(queue);
  free(program);
  return 0;
}

/* A null data pointer with a non-zero length is refused with a status before anything reads from
 * it; null with no bytes is an empty program, refused as such. */
static int null_data(void) {
  zul_handle_t* runtime = NULL;
  zul_sync_model_t* model = NULL;
  zul_task_model_t* tasks = NULL;
  zul_tensor_t* input = NULL;
  zul_session_t* session = NULL;
  const zul_model_t* description;
  zul_tensor_array_t *inputs, *outputs;
  uint64_t len = 0;
  uint8_t* program = read_program("program.enf", &len);
  CHECK(program != NULL);
  CHECK(create_zul(&runtime) == zul_error_code_success);
  CHECK(zul_create_sync_model(runtime, NULL, 100, &model) == zul_error_code_null_pointer && model == NULL);
  CHECK(strstr(zul_last_error_message(), "the program is a null pointer with a length of 100 B") != NULL);
  CHECK(zul_create_task_model(runtime, NULL, 100, 0, NULL, NULL, NULL, &tasks) == zul_error_code_null_pointer);
  CHECK(tasks == NULL);
  CHECK(zul_create_sync_model(runtime, NULL, 0, &model) == zul_error_code_model_creation_failed && model == NULL);
  CHECK(zul_create_sync_model(runtime, program, len, &model) == zul_error_code_success);
  CHECK(model_input_tensor(model, 0, &input) == zul_error_code_success);
  CHECK(tensor_fill_buffer(input, NULL, 128) == zul_error_code_null_pointer);
  CHECK(tensor_set_buffer(input, NULL, 128, NULL) == zul_error_code_null_pointer);
  destroy_sync_model(model);
  destroy_zul(runtime);

  CHECK(zul_session_create(NULL, 100, NULL, &session) == zul_error_code_internal_error && session == NULL);
  CHECK(zul_session_create(program, len, NULL, &session) == zul_error_code_success);
  description = zul_session_get_model(session);
  CHECK(zul_tensor_create_with_buffer(zul_input_desc(description, 0), NULL, 128, NULL) == NULL);
  inputs = zul_tensor_array_allocate_inputs(description);
  outputs = zul_tensor_array_create_outputs(description);
  CHECK(inputs != NULL && outputs != NULL);
  CHECK(zul_session_run_with(session, NULL, 1, NULL, 2, inputs, outputs) == zul_error_code_internal_error);
  CHECK(zul_session_run(session, inputs, outputs) == zul_error_code_success);
  zul_tensor_array_destroy(inputs);
  zul_tensor_array_destroy(outputs);
  zul_session_destroy(session);
  free(program);
  return 0;
}

/* A buffer that tensor_set_buffer refuses (and keeps) is handed back as it is, and a run with an
 * input buffer that does not fit its tensor fails with the tensors' length text (logged) instead
 * of running the device on stale memory. */
static int short_buffers(void) {
  uint64_t len = 0, got_len = 0, size;
  uint8_t* program = read_program("program.enf", &len);
  zul_handle_t* runtime = NULL;
  zul_sync_model_t* model = NULL;
  zul_tensor_t* input = NULL;
  uint8_t small[8], *got = NULL, *full;
  memset(small, 0, sizeof small);
  CHECK(program != NULL);
  CHECK(create_zul(&runtime) == zul_error_code_success);
  CHECK(zul_create_sync_model(runtime, program, len, &model) == zul_error_code_success);
  CHECK(model_input_tensor(model, 0, &input) == zul_error_code_success);
  size = zul_tensor_buffer_size(input);
  CHECK(size == 128);
  /* An input never given data is not run either. */
  CHECK(model_run(model) == zul_error_code_run_failed);
  CHECK(tensor_set_buffer(input, small, 8, NULL) == zul_error_code_invalid_buffer_size);
  CHECK(zul_tensor_buffer(input) == small);
  CHECK(tensor_get_buffer(input, &got, &got_len) == zul_error_code_success && got == small && got_len == 8);
  CHECK(tensor_get_buffer(input, NULL, &got_len) == zul_error_code_null_pointer);
  CHECK(zul_tensor_buffer_size(input) == 128);
  CHECK(tensor_set_buffer(input, small, 4, NULL) == zul_error_code_invalid_buffer_size);
  CHECK(model_run(model) == zul_error_code_run_failed);
  full = calloc(1, (size_t)size);
  CHECK(full != NULL);
  CHECK(tensor_fill_buffer(input, full, size) == zul_error_code_success);
  CHECK(model_run(model) == zul_error_code_success);
  destroy_sync_model(model);
  destroy_zul(runtime);
  free(full);
  free(program);
  return 0;
}

/* A run refused for its buffers leaves its session as it was: the only worker goes on, so the
 * next run with a fitting buffer succeeds, blocking or not. A fill of no bytes leaves the tensor
 * without the bytes it needs: it is refused (6) at the fill, the empty buffer kept. */
static int refused_runs(void) {
  uint64_t len = 0, size, k;
  uint8_t* program = read_program("program.enf", &len);
  zul_session_option_t* options = zul_session_option_create();
  zul_session_t* session = NULL;
  zul_async_session_t* async_session = NULL;
  zul_completion_queue_t* queue = NULL;
  zul_tensor_array_t *inputs, *outputs, *results = NULL;
  zul_tensor_t* input;
  zul_error_code_t code = 0;
  void* context = NULL;
  uint8_t small[8], *full;
  memset(small, 0, sizeof small);
  CHECK(program != NULL);
  zul_session_option_set_worker_num(options, 1);
  CHECK(zul_session_create(program, len, options, &session) == zul_error_code_success);
  inputs = zul_tensor_array_create_inputs(zul_session_get_model(session));
  outputs = zul_tensor_array_create_outputs(zul_session_get_model(session));
  CHECK(inputs != NULL && outputs != NULL);
  input = zul_tensor_array_get(inputs, 0);
  size = zul_tensor_buffer_size(input);
  full = calloc(1, (size_t)size);
  CHECK(full != NULL);
  CHECK(tensor_fill_buffer(input, full, 0) == zul_error_code_invalid_buffer_size);
  for (k = 0; k < 3; ++k) CHECK(zul_session_run(session, inputs, outputs) == zul_error_code_internal_error);
  CHECK(tensor_set_buffer(input, small, 4, NULL) == zul_error_code_invalid_buffer_size);
  CHECK(zul_session_run(session, inputs, outputs) == zul_error_code_internal_error);
  CHECK(tensor_fill_buffer(input, full, size) == zul_error_code_success);
  CHECK(zul_session_run(session, inputs, outputs) == zul_error_code_success);
  zul_session_destroy(session);

  CHECK(zul_async_session_create(program, len, options, &async_session, &queue) == zul_error_code_success);
  CHECK(tensor_fill_buffer(input, full, 0) == zul_error_code_invalid_buffer_size);
  CHECK(zul_async_session_run(async_session, &k, inputs) == zul_error_code_success);
  CHECK(tensor_fill_buffer(input, full, size) == zul_error_code_success);
  CHECK(zul_async_session_run(async_session, &size, inputs) == zul_error_code_success);
  CHECK(!zul_completion_queue_next(queue, &context, &results, &code));
  CHECK(code == zul_error_code_internal_error && context == &k);
  CHECK(zul_completion_queue_next(queue, &context, &results, &code));
  CHECK(code == zul_error_code_success && context == &size && results != NULL);
  zul_tensor_array_destroy(results);
  zul_async_session_destroy(async_session);
  zul_completion_queue_destroy(queue);
  zul_tensor_array_destroy(inputs);
  zul_tensor_array_destroy(outputs);
  zul_session_option_destroy(options);
  free(full);
  free(program);
  return 0;
}

/* A task model whose instances would together hold more host memory than the machine has (a
 * dozen inputs of 15 GiB) is refused with 2, its logged text naming the bytes, before any of
 * their buffers exists. */
static int host_memory(void) {
  const uint64_t need = (uint64_t)12 * ((uint64_t)15 << 30);
  uint64_t len = 0;
  uint8_t* program = read_program("wide.enf", &len);
  zul_handle_t* runtime = NULL;
  zul_task_model_t* tasks = NULL;
  long before;
  if ((uint64_t)sysconf(_SC_PHYS_PAGES) * (uint64_t)sysconf(_SC_PAGESIZE) >= need) {
    free(program);
    printf("host_memory: this machine holds 12 x 15 GiB\n");
    return 77;
  }
  before = resident_bytes();
  CHECK(program != NULL && before > 0);
  CHECK(create_zul(&runtime) == zul_error_code_success);
  CHECK(zul_create_task_model(runtime, program, len, 0, NULL, NULL, NULL, &tasks) ==
            zul_error_code_model_creation_failed &&
        tasks == NULL);
  CHECK(zul_create_task_model(runtime, program, len, 12, NULL, NULL, NULL, &tasks) ==
            zul_error_code_model_creation_failed &&
        tasks == NULL);
  CHECK(resident_bytes() < before + (1L << 30));
  destroy_zul(runtime);
  free(program);
  return 0;
}

/* Arrays whose memory cannot be had are null, and so is a lone tensor's: the caller gets a
 * status and the process goes on. The limit on the address space leaves room for what runs. */
static int allocation_failures(void) {
  uint64_t len = 0;
  uint8_t* program = read_program("big.enf", &len);
  zul_session_t* session = NULL;
  const zul_model_t* model;
  zul_tensor_array_t* inputs;
  struct rlimit limit;
  long pages = 0, resident = 0;
  FILE* statm;
  CHECK(program != NULL);
  CHECK(zul_session_create(program, len, NULL, &session) == zul_error_code_success);
  model = zul_session_get_model(session);
  CHECK(zul_tensor_size(zul_input_desc(model, 0)) == (uint64_t)1 << 32);
  statm = fopen("/proc/self/statm", "r");
  CHECK(statm != NULL && fscanf(statm, "%ld %ld", &pages, &resident) == 2);
  fclose(statm);
  limit.rlim_cur = limit.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + ((rlim_t)1 << 30);
  CHECK(setrlimit(RLIMIT_AS, &limit) == 0);
  CHECK(zul_tensor_array_allocate_inputs(model) == NULL);
  CHECK(zul_tensor_create(zul_input_desc(model, 0)) == NULL);
  /* An array without buffers still works; its tensor's first access is refused the same way. */
  inputs = zul_tensor_array_create_inputs(model);
  CHECK(inputs != NULL);
  CHECK(zul_tensor_buffer(zul_tensor_array_get(inputs, 0)) == NULL);
  zul_tensor_array_destroy(inputs);
  zul_session_destroy(session);
  free(program);
  return 0;
}

int main(int argc, char** argv) {
  int failed;
  if (argc != 3) {
    fprintf(stderr, "usage: hostile_check CASE DIR\n");
    return 2;
  }
  dir = argv[2];
  enable_logging(1);
  if (strcmp(argv[1], "huge_programs") == 0) {
    failed = huge_programs();
  } else if (strcmp(argv[1], "null_out_parameters") == 0) {
    failed = null_out_parameters();
  } else if (strcmp(argv[1], "null_data") == 0) {
    failed = null_data();
  } else if (strcmp(argv[1], "short_buffers") == 0) {
    failed = short_buffers();
  } else if (strcmp(argv[1], "refused_runs") == 0) {
    failed = refused_runs();
  } else if (strcmp(argv[1], "host_memory") == 0) {
    failed = host_memory();
  } else if (strcmp(argv[1], "allocation_failures") == 0) {
    failed = allocation_failures();
  } else {
    fprintf(stderr, "unknown case %s\n", argv[1]);
    return 2;
  }
  fflush(stdout);
  if (failed == 77) return 77;
  if (failed) return 1;
  printf("%s: ok\n", argv[1]);
  return 0;
}
