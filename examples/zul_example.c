/* Runs an "enf" program through the runtime's C interface: once synchronously, then four times
 * through an asynchronous session and its completion queue, then twice through a task model,
 * printing the outputs.
 *   zul_example PROGRAM */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zul.h"

static uint8_t* read_file(const char* path, uint64_t* len) {
  FILE* f = fopen(path, "rb");
  uint8_t* data;
  long n;
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  n = ftell(f);
  fseek(f, 0, SEEK_SET);
  data = malloc((size_t)n);
  if (data == NULL || fread(data, 1, (size_t)n, f) != (size_t)n) {
    free(data);
    fclose(f);
    return NULL;
  }
  fclose(f);
  *len = (uint64_t)n;
  return data;
}

static void on_output(uint64_t user, uint32_t output, const uint8_t* data, uint64_t size) {
  const float* values = (const float*)data;
  printf("task #%llu output %u (%llu bytes): %g %g %g %g ...\n", (unsigned long long)user, output,
         (unsigned long long)size, values[0], values[1], values[2], values[3]);
}
static void on_error(uint64_t user, zul_error_code_t code) {
  fprintf(stderr, "task #%llu failed: %u\n", (unsigned long long)user, code);
}
static volatile int tasks_finished = 0;
static void on_finish(uint64_t user) {
  (void)user;
  __atomic_add_fetch(&tasks_finished, 1, __ATOMIC_SEQ_CST);
}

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
    for (d = 0; d < zul_tensor_dim_num(desc); ++d) printf(d ? "x%llu" : "%llu", (unsigned long long)zul_tensor_dim(desc, d));
    printf("]:");
    for (k = 0; k < 4 && k < zul_tensor_len(desc); ++k) printf(" %g", data[k]);
    printf(" ...\n");
  }
}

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

  if (argc != 2 || (program = read_file(argv[1], &len)) == NULL) {
    fprintf(stderr, "usage: zul_example PROGRAM\n");
    return 2;
  }
  enable_logging(2);
  printf("runtime %s\n", version());

  code = zul_session_create(program, len, NULL, &session);
  if (code != zul_error_code_success) {
    fprintf(stderr, "zul_session_create: %u\n", code);
    return 1;
  }
  model = zul_session_get_model(session);
  inputs = zul_tensor_array_allocate_inputs(model);
  outputs = zul_tensor_array_allocate_outputs(model);
  fill_inputs(model, inputs, 1.0f);
  code = zul_session_run(session, inputs, outputs);
  if (code != zul_error_code_success) {
    fprintf(stderr, "zul_session_run: %u\n", code);
    return 1;
  }
  print_outputs("sync", model, outputs);
  zul_tensor_array_destroy(inputs);
  zul_tensor_array_destroy(outputs);
  zul_session_destroy(session);

  code = zul_async_session_create(program, len, NULL, &async_session, &queue);
  if (code != zul_error_code_success) {
    fprintf(stderr, "zul_async_session_create: %u\n", code);
    return 1;
  }
  model = zul_async_session_get_model(async_session);
  inputs = zul_tensor_array_allocate_inputs(model);
  for (i = 1; i <= 4; ++i) {
    fill_inputs(model, inputs, (float)i);
    code = zul_async_session_run(async_session, (void*)(uintptr_t)i, inputs);
    if (code != zul_error_code_success) {
      fprintf(stderr, "zul_async_session_run: %u\n", code);
      return 1;
    }
  }
  zul_tensor_array_destroy(inputs);
  while (results < 4 && zul_completion_queue_next(queue, &context, &outputs, &code)) {
    char label[32];
    snprintf(label, sizeof label, "async #%llu", (unsigned long long)(uintptr_t)context);
    print_outputs(label, model, outputs);
    zul_tensor_array_destroy(outputs);
    ++results;
  }
  zul_async_session_destroy(async_session);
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
    if ((code = create_zul(&runtime)) != zul_error_code_success ||
        (code = zul_create_task_model(runtime, program, len, 0, on_output, on_error, on_finish, &tasks)) !=
            zul_error_code_success) {
      fprintf(stderr, "task model: %u\n", code);
      return 1;
    }
    for (i = 1; i <= 2; ++i) {
      uint64_t k;
      float* data;
      if ((code = task_model_get_task(tasks, &task)) != zul_error_code_success) return 1;
      data = (float*)task_input(task, 0);
      for (k = 0; k < task_input_size(task, 0) / sizeof(float); ++k) data[k] = (float)i;
      if ((code = task_execute(task, i)) != zul_error_code_success) return 1;
    }
    destroy_task_model(tasks); /* waits for the tasks under way */
    destroy_zul(runtime);
  }
  free(program);
  printf("%d tasks finished\n", tasks_finished);
  return results == 4 && tasks_finished == 2 ? 0 : 1;
}
