/* The C interface against programs and calls that must not end the process: sizes no device
 * holds, null out-parameters, buffers that do not fit their tensors, memory that cannot be had.
 *   hostile_check CASE DIR   (DIR holds program.enf and the variants write_example_program writes)
 * Prints "CASE: ok" and exits 0 when every check of the case holds; else names the failed check. */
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

/* A buffer that tensor_set_buffer refuses (and keeps) is handed back as it is, and a run with an
 * input buffer that does not fit its tensor fails with the tensors' length text (logged) instead
 * of running the device on stale memory. */
static int short_buffers(void) {
  uint64_t len = 0, got_len = 0, size;
  uint8_t* program = read_program("program.enf", &len);
  zul_handle_t* runtime = NULL;
  zul_sync_model_t* model = NULL;
  zul_tensor_t* input = NULL;
  zul_session_t* session = NULL;
  zul_tensor_array_t *inputs, *outputs;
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

  /* The same through a session: an input tensor with a refused 4-byte buffer fails the run (a
   * worker that delivered a failed run ends, so the good run comes first). */
  CHECK(zul_session_create(program, len, NULL, &session) == zul_error_code_success);
  inputs = zul_tensor_array_create_inputs(zul_session_get_model(session));
  outputs = zul_tensor_array_create_outputs(zul_session_get_model(session));
  CHECK(inputs != NULL && outputs != NULL);
  CHECK(tensor_fill_buffer(zul_tensor_array_get(inputs, 0), full, size) == zul_error_code_success);
  CHECK(zul_session_run(session, inputs, outputs) == zul_error_code_success);
  CHECK(tensor_set_buffer(zul_tensor_array_get(inputs, 0), small, 4, NULL) == zul_error_code_invalid_buffer_size);
  CHECK(zul_session_run(session, inputs, outputs) == zul_error_code_internal_error);
  zul_tensor_array_destroy(inputs);
  zul_tensor_array_destroy(outputs);
  zul_session_destroy(session);
  free(full);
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
  } else if (strcmp(argv[1], "short_buffers") == 0) {
    failed = short_buffers();
  } else if (strcmp(argv[1], "allocation_failures") == 0) {
    failed = allocation_failures();
  } else {
    fprintf(stderr, "unknown case %s\n", argv[1]);
    return 2;
  }
  fflush(stdout);
  if (failed) return 1;
  printf("%s: ok\n", argv[1]);
  return 0;
}
