/* Why a call failed, through the C interface: the fixed name of every status code, and the text
 * of the last failure on the calling thread (kept per thread, left as it is by a success).
 *   error_text_check PROGRAM   (the runtime tests' program, on the stand-in device)
 * Prints "ok" and exits 0 when every check holds; else names the failed check. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "zul.h"

/* Every code's name is the one its constant is spelled with. */
static int names(void) {
#define NAMED(name) {zul_error_code_##name, #name}
  static const struct {
    zul_error_code_t code;
    const char* name;
  } table[] = {NAMED(success), NAMED(npu_init_failed), NAMED(model_creation_failed), NAMED(run_failed),
               NAMED(invalid_input_index), NAMED(invalid_output_index), NAMED(invalid_buffer_size),
               NAMED(invalid_inputs), NAMED(invalid_outputs), NAMED(no_task), NAMED(queue_wait_timeout),
               NAMED(queue_no_data), NAMED(incompatible_model), NAMED(compilation_failed), NAMED(internal_error),
               NAMED(invalid_yaml), NAMED(incompatible_client), NAMED(api_client_init_failed), NAMED(no_api_key),
               NAMED(null_pointer), NAMED(invalid_session_options), NAMED(completion_queue_closed),
               NAMED(device_busy), NAMED(tensor_name_not_found), NAMED(unsupported_feature), NAMED(interrupted),
               NAMED(npu_error), NAMED(queue_full), NAMED(queue_empty), NAMED(invalid_compiler_config)};
#undef NAMED
  size_t i;
  for (i = 0; i < sizeof table / sizeof table[0]; ++i) {
    CHECK(strcmp(zul_error_code_name(table[i].code), table[i].name) == 0);
  }
  CHECK(strcmp(zul_error_code_name(10), "unknown") == 0);
  CHECK(strcmp(zul_error_code_name(31), "unknown") == 0);
  CHECK(strcmp(zul_error_code_name(0xFFFFFFFFu), "unknown") == 0);
  return 0;
}

/* A failure on another thread has its own text and leaves the starting thread's alone. */
static void* other_thread(void* out) {
  uint8_t* data = NULL;
  uint64_t len = 0;
  int* result = out;
  *result = 1;
  if (zul_last_error_message()[0] != '\0') return NULL;
  if (tensor_get_buffer(NULL, &data, &len) != zul_error_code_null_pointer) return NULL;
  if (strstr(zul_last_error_message(), "tensor_get_buffer") == NULL) return NULL;
  *result = 0;
  return NULL;
}

static int run_program(const uint8_t* program, size_t len) {
  zul_session_t* session = NULL;
  zul_tensor_array_t *inputs, *outputs;
  zul_error_code_t code;
  CHECK(zul_session_create(program, len, NULL, &session) == zul_error_code_success);
  inputs = zul_tensor_array_allocate_inputs(zul_session_get_model(session));
  outputs = zul_tensor_array_allocate_outputs(zul_session_get_model(session));
  code = zul_session_run(session, inputs, outputs);
  zul_tensor_array_destroy(inputs);
  zul_tensor_array_destroy(outputs);
  zul_session_destroy(session);
  CHECK(code == zul_error_code_success);
  return 0;
}

int main(int argc, char** argv) {
  static uint8_t program[1 << 16];
  const uint8_t not_a_program[] = "not a program";
  /* Tag, CRC-32 of the empty payload, version 0.1.1: an empty dataflow graph. */
  const uint8_t empty_graph[] = {'d', 'f', 'g', 0, 0, 0, 0, 0, 1, 1};
  /* An ONNX model (IR version 8, opset 13) of one Relu from x [1, 4] to y [1, 4]. */
  const uint8_t onnx_model[] = {8,  8,  18, 0,  58, 59, 10, 12, 10, 1,  120, 18, 1,  121, 34, 4,  82, 101,
                                108, 117, 18, 1,  103, 90, 19, 10, 1,  120, 18, 14, 10, 12, 8,  1,  18, 8,
                                10, 2,  8,  1,  10, 2,  8,  4,  98, 19, 10, 1,  121, 18, 14, 10, 12, 8,  1,
                                18, 8,  10, 2,  8,  1,  10, 2,  8,  4,  66, 4,  10, 0,  16, 13};
  zul_handle_t* handle = NULL;
  zul_sync_model_t* model = NULL;
  char* library;
  const char* text;
  zul_session_t* session = NULL;
  pthread_t thread;
  int thread_result = 1;
  FILE* f = argc == 2 ? fopen(argv[1], "rb") : NULL;
  const size_t len = f ? fread(program, 1, sizeof program, f) : 0;
  if (f) fclose(f);
  CHECK(len > 0 && len < sizeof program && getenv("ZUL_LIBNPU_PATH") != NULL);
  if (names() != 0) return 1;
  CHECK(strcmp(zul_last_error_message(), "") == 0);

  /* The device library that cannot be loaded: the status names the step, the text the library. */
  library = strdup(getenv("ZUL_LIBNPU_PATH"));
  setenv("ZUL_LIBNPU_PATH", "/nonexistent/libnpu.so", 1);
  CHECK(zul_session_create(program, len, NULL, &session) == zul_error_code_npu_init_failed && session == NULL);
  text = zul_last_error_message();
  CHECK(strncmp(text, "fail to initialize npu 'npu0pe0': ", 34) == 0);
  CHECK(strstr(text, "/nonexistent/libnpu.so") != NULL);
  setenv("ZUL_LIBNPU_PATH", library, 1);
  free(library);

  /* Bytes that are no program: the runtime error's text, then its cause. */
  CHECK(zul_session_create(not_a_program, sizeof not_a_program, NULL, &session) == zul_error_code_incompatible_model);
  text = zul_last_error_message();
  CHECK(strncmp(text, "incompatible model image: ", 26) == 0 && strlen(text) > 26);
  CHECK(strstr(text, "give a compiled \"enf\" program") != NULL);

  /* A call that succeeds leaves the text as it is. */
  if (run_program(program, len) != 0) return 1;
  CHECK(strncmp(zul_last_error_message(), "incompatible model image: ", 26) == 0);

  CHECK(pthread_create(&thread, NULL, other_thread, &thread_result) == 0);
  CHECK(pthread_join(thread, NULL) == 0);
  CHECK(thread_result == 0);
  CHECK(strncmp(zul_last_error_message(), "incompatible model image: ", 26) == 0);
  /* A quantized graph (an empty "dfg" container) for a program: the runtime's text, then where
   * programs come from. */
  CHECK(zul_session_create(empty_graph, sizeof empty_graph, NULL, &session) == zul_error_code_internal_error);
  text = zul_last_error_message();
  CHECK(strncmp(text, "internal error: Need 'embed_compiler' feature to compile other than ENF IR: ", 76) == 0);
  CHECK(strstr(text, "npu_eval") != NULL);

  /* An ONNX model for a program, to the session creator and to an older one: the runtime's text,
   * then what to make of the model. */
  CHECK(zul_session_create(onnx_model, sizeof onnx_model, NULL, &session) == zul_error_code_internal_error);
  text = zul_last_error_message();
  CHECK(strncmp(text, "internal error: Need 'embed_compiler' feature to compile other than ENF IR: ", 76) == 0);
  CHECK(strstr(text, "this is an ONNX model; the runtime runs compiled \"enf\" programs") != NULL);
  CHECK(strstr(text, "quantize the model first (the main job writes its .dfg)") != NULL);
  CHECK(create_zul(&handle) == zul_error_code_success);
  CHECK(zul_create_sync_model(handle, onnx_model, sizeof onnx_model, &model) == zul_error_code_model_creation_failed);
  text = zul_last_error_message();
  CHECK(strncmp(text, "QuorviaIr is not an executable type!: this is an ONNX model", 59) == 0);
  CHECK(zul_create_sync_model(handle, empty_graph, sizeof empty_graph, &model) == zul_error_code_model_creation_failed);
  CHECK(strstr(zul_last_error_message(), ": this is a \"dfg\" IR container") != NULL);
  destroy_zul(handle);

  puts("ok");
  return 0;
}
