/* Builds as C99 against the public header and checks the process-wide functions. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>

#include "zul.h"

/* Enabling and disabling with one host record: the CSV header, then the record's row. */
static int profiler_check(void) {
  zul_profiler_guard_t* guard = NULL;
  zul_profiler_record_t* record;
  char config[32];
  char text[512];
  size_t n;
  FILE* out = tmpfile();
  if (out == NULL) return 1;
  /* Both an unknown key and a negative descriptor count as invalid YAML, and a refused call must
     leave the guard null. */
  if (profiler_enable(0, 0, "extra: {}", &guard) != zul_error_code_invalid_yaml || guard != NULL) return 2;
  if (profiler_enable(0, 0, "file: -5", &guard) != zul_error_code_invalid_yaml || guard != NULL) return 2;
  if (profiler_enable(0, 0, NULL, &guard) != zul_error_code_null_pointer) return 2;
  /* Started while no profiler is enabled, so its name must be absent from the trace read back
     below. */
  record = profiler_record_start("before");
  profiler_record_end(record);
  snprintf(config, sizeof config, "file: %d", fileno(out));
  if (profiler_enable(0, 1, config, &guard) != zul_error_code_success || guard == NULL) return 3;
  record = profiler_record_start("host, work");
  if (record == NULL) return 4;
  profiler_record_end(record);
  profiler_disable(guard);
  /* The profiler wrote through this stream's descriptor, which shares its file offset, so reading
     has to restart from the beginning. */
  rewind(out);
  n = fread(text, 1, sizeof text - 1, out);
  text[n] = 0;
  fclose(out);
  /* 51 is the length of this prefix, so columns after name are not checked. */
  if (strncmp(text, "trace_id,parent_span_id,span_id,start,end,cat,name,", 51) != 0) return 5;
  /* The empty field before the name is cat, and the comma inside "host, work" is expected
     unquoted. */
  if (strstr(text, ",,host, work,") == NULL || strstr(text, "before") != NULL) return 6;
  return 0;
}

int main(void) {
  zul_session_option_t* options;
  if (strcmp(version(), "0.9.1") != 0) return 1;
  if (strlen(git_short_hash()) != 9 || strlen(build_timestamp()) != 20) return 2;
  /* Comparing pointers, not text: both spellings must yield the same stored string. */
  if (get_npu_spec("OSTREL") != get_npu_spec("ostrel") || get_npu_spec("ostrel") == NULL) return 3;
  if (get_npu_spec("vantorin") != NULL || get_npu_spec("") != NULL) return 4;
  if (get_npu_spec("ostrel-2pe") == get_npu_spec("ostrel")) return 5;
  zul_string_destroy(NULL);
  zul_buffer_destroy(NULL, 0);
  options = zul_session_option_create();
  if (zul_session_option_set_compiler_config(options, "a: [1, 2") != zul_error_code_invalid_yaml) return 6;
  /* The options object must still accept a valid config after refusing a malformed one. */
  if (zul_session_option_set_compiler_config(options, "a: 1") != zul_error_code_success) return 7;
  zul_session_option_destroy(options);
  if (profiler_check() != 0) return 8;
  puts("ok");
  return 0;
}
