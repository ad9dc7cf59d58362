/* Runs an "enf" program through the runtime's C interface: once synchronously, then four times
 * through an asynchronous session and its completion queue, then twice through a task model,
 * printing the outputs.
 *   zul_example PROGRAM */
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zul.h"

/* The whole file, or NULL with errno set (a folder gives EISDIR); read in chunks, as a pipe or a
 * folder has no size to ask for. */
static uint8_t* read_file(const char* path, uint64_t* len) {
  FILE* f = fopen(path, "rb");
  uint8_t *data = NULL, *grown;
  size_t size = 0, capacity = 0, n;
  int failed;
  if (f == NULL) return NULL;
  /* Capacity starts at 65536 and doubles when full. A 100000-byte file fills the first chunk,
     grows to 131072, reads the other 34464 bytes, and ends on a read of 0. An empty file still
     returns a non-NULL buffer with a length of 0, so the caller has to test the length itself. */
  do {
    if (size == capacity) {
      capacity = capacity ? 2 * capacity : 1 << 16;
      /* The result goes to a separate pointer because a failed realloc leaves the old block
         allocated, and it must still be freed below. */
      if ((grown = realloc(data, capacity)) == NULL) break;
      data = grown;
    }
    n = fread(data + size, 1, capacity - size, f);
    size += n;
  } while (n > 0);
  /* Leaving the loop on a failed realloc sets no stream error, but end of file was not reached
     either, so the second test catches it. Both flags must be read before fclose. */
  failed = ferror(f) || !feof(f);
  fclose(f);
  if (failed) {
    free(data);
    return NULL;
  }
  *len = size;
  return data;
}

/* Whether `message` opens with the status's name in words ("internal error: ..." for internal_error):
 * the name before it would only say it twice. */
static int names_status(const char* message, const char* name) {
  size_t i;
  for (i = 0; name[i] != '\0'; ++i) {
    /* Only the message is lowered, so the name has to be lower case to match. The end-of-message
       test stops the walk before it passes a message shorter than the name. */
    const char want = name[i] == '_' ? ' ' : name[i];
    if (message[i] == '\0' || tolower((unsigned char)message[i]) != want) return 0;
  }
  return message[i] == ':';
}

/* A failed call: its status's name and why, as the runtime explains it. */
static int failed(const char* call, zul_error_code_t code) {
  const char *name = zul_error_code_name(code), *message = zul_last_error_message();
  if (names_status(message, name)) {
    fprintf(stderr, "zul_example: %s: %s\n", call, message);
  } else {
    fprintf(stderr, "zul_example: %s: %s: %s\n", call, name, message);
  }
  /* Always 1, so that main can report and exit in a single return statement. */
  return 1;
}

static void on_output(uint64_t user, uint32_t output, const uint8_t* data, uint64_t size) {
  const float* values = (const float*)data;
  printf("task #%llu output %u (%llu bytes): %g %g %g %g ...\n", (unsigned long long)user, output,
         (unsigned long long)size, values[0], values[1], values[2], values[3]);
}
static void on_error(uint64_t user, zul_error_code_t code) {
  fprintf(stderr, "task #%llu failed: %u\n", (unsigned long long)user, code);
}
/* Raised atomically, as callbacks may arrive on other threads. main reads it only after
   destroy_task_model has waited for the tasks. */
static volatile int tasks_finished = 0;
static void on_finish(uint64_t user) {
  (void)user;
  __atomic_add_fetch(&tasks_finished, 1, __ATOMIC_SEQ_CST);
}

/* Sets every element of every input to one value. Array position i and descriptor i must refer to
   the same input, and the buffers are written as floats whatever the descriptor says. */
static void fill_inputs(const zul_model_t* model, zul_tensor_array_t* inputs, float value) {
  uint64_t i, k;
  for (i = 0; i < zul_tensor_array_len(inputs); ++i) {
    const zul_tensor_desc_t* desc = zul_input_desc(model, i);
    float* data = (float*)zul_tensor_buffer(zul_tensor_array_get(inputs, i));
    for (k = 0; k < zul_tensor_len(desc); ++k) data[k] = value;
  }
}

static void print_outputs(const char* label, const zul_model_t* model, zul_tensor_array_t* outputs) {
  uint64_t i, k, d;
  for (i = 0; i < zul_tensor_array_len(outputs); ++i) {
    const zul_tensor_desc_t* desc = zul_output_desc(model, i);
    const float* data = (const float*)zul_tensor_buffer(zul_tensor_array_get(outputs, i));
    printf("%s output %llu [", label, (unsigned long long)i);
    /* The separator goes before every size but the first, so sizes 1, 3 and 224 print as 1x3x224,
       and a tensor without dimensions prints empty brackets. */
    for (d = 0; d < zul_tensor_dim_num(desc); ++d) printf(d ? "x%llu" : "%llu", (unsigned long long)zul_tensor_dim(desc, d));
    printf("]:");
    for (k = 0; k < 4 && k < zul_tensor_len(desc); ++k) printf(" %g", data[k]);
    printf(" ...\n");
  }
}

/* Exit status 2 means bad usage or an unusable program file, 1 a failed runtime call or a wrong
   count of results, and 0 that all three stages completed. The program bytes are kept to the end
   because each stage loads them again. */
int main(int argc, char** argv) {
  uint64_t len = 0, i;
  uint8_t* program;
  zul_session_t* session = NULL;
  zul_async_session_t* async_session = NULL;
  zul_completion_queue_t* queue = NULL;
  const zul_model_t* model;
  zul_tensor_array_t *inputs, *outputs;
  zul_error_code_t code;
  void* context;
  int results = 0;

  if (argc != 2) {
    fprintf(stderr, "usage: zul_example PROGRAM\n");
    return 2;
  }
  /* Cleared first so that a failure that sets no errno is reported as "read error" and not with a
     stale reason. */
  errno = 0;
  if ((program = read_file(argv[1], &len)) == NULL) {
    fprintf(stderr, "zul_example: cannot read '%s': %s: give a compiled program (an enf file)\n", argv[1],
            errno ? strerror(errno) : "read error");
    return 2;
  }
  if (len == 0) {
    fprintf(stderr, "zul_example: '%s' is empty: give a compiled program (an enf file)\n", argv[1]);
    free(program);
    return 2;
  }
  enable_logging(2);
  printf("runtime %s\n", version());

  code = zul_session_create(program, len, NULL, &session);
  if (code != zul_error_code_success) {
    free(program);
    return failed("zul_session_create", code);
  }
  model = zul_session_get_model(session);
  inputs = zul_tensor_array_allocate_inputs(model);
  outputs = zul_tensor_array_allocate_outputs(model);
  fill_inputs(model, inputs, 1.0f);
  code = zul_session_run(session, inputs, outputs);
  if (code != zul_error_code_success) {
    return failed("zul_session_run", code);
  }
  print_outputs("sync", model, outputs);
  zul_tensor_array_destroy(inputs);
  zul_tensor_array_destroy(outputs);
  zul_session_destroy(session);

  code = zul_async_session_create(program, len, NULL, &async_session, &queue);
  if (code != zul_error_code_success) {
    return failed("zul_async_session_create", code);
  }
  /* Fetched anew, since the earlier model pointer came from a session that has been destroyed. */
  model = zul_async_session_get_model(async_session);
  inputs = zul_tensor_array_allocate_inputs(model);
  /* One input array is refilled for each submission and destroyed before any result is collected,
     so this relies on zul_async_session_run being done with it on return. The number i travels as
     the context pointer and is never dereferenced. */
  for (i = 1; i <= 4; ++i) {
    fill_inputs(model, inputs, (float)i);
    code = zul_async_session_run(async_session, (void*)(uintptr_t)i, inputs);
    if (code != zul_error_code_success) {
      return failed("zul_async_session_run", code);
    }
  }
  zul_tensor_array_destroy(inputs);
  /* The count is tested first, so a fifth call is not made while the session is still open. Labels
     come from the returned context, not from the loop count, so they stay right if results arrive
     out of order. Each output array is destroyed here once printed. */
  while (results < 4 && zul_completion_queue_next(queue, &context, &outputs, &code)) {
    char label[32];
    snprintf(label, sizeof label, "async #%llu", (unsigned long long)(uintptr_t)context);
    print_outputs(label, model, outputs);
    zul_tensor_array_destroy(outputs);
    ++results;
  }
  zul_async_session_destroy(async_session);
  /* With the session destroyed and four results taken, the queue must give nothing more and must
     name closure as the reason; another result or any other code is a failure. */
  if (zul_completion_queue_next(queue, &context, &outputs, &code) || code != zul_error_code_completion_queue_closed) {
    fprintf(stderr, "the queue should be closed: %u\n", code);
    return 1;
  }
  zul_completion_queue_destroy(queue);
  printf("%d asynchronous results\n", results);

  {
    zul_handle_t* runtime = NULL;
    zul_task_model_t* tasks = NULL;
    zul_task_t* task = NULL;
    /* The second call runs only if the first succeeded, and a runtime pointer still NULL tells the
       message which of the two failed. */
    if ((code = create_zul(&runtime)) != zul_error_code_success ||
        (code = zul_create_task_model(runtime, program, len, 0, on_output, on_error, on_finish, &tasks)) !=
            zul_error_code_success) {
      return failed(runtime == NULL ? "create_zul" : "zul_create_task_model", code);
    }
    for (i = 1; i <= 2; ++i) {
      uint64_t k;
      float* data;
      if ((code = task_model_get_task(tasks, &task)) != zul_error_code_success) {
        return failed("task_model_get_task", code);
      }
      data = (float*)task_input(task, 0);
      /* The size is in bytes, so 16 bytes make 4 floats. Only input 0 is filled. */
      for (k = 0; k < task_input_size(task, 0) / sizeof(float); ++k) data[k] = (float)i;
      if ((code = task_execute(task, i)) != zul_error_code_success) return failed("task_execute", code);
    }
    destroy_task_model(tasks); /* waits for the tasks under way */
    destroy_zul(runtime);
  }
  free(program);
  printf("%d tasks finished\n", tasks_finished);
  /* Success needs both counts, so a task or result that went missing without an error code still
     fails the run. */
  return results == 4 && tasks_finished == 2 ? 0 : 1;
}
