/* Builds as C99 against the public header and checks the process-wide functions. */
#include <stdio.h>
#include <string.h>

#include "zul.h"

int main(void) {
  zul_session_option_t* options;
  if (strcmp(version(), "0.9.1") != 0) return 1;
  if (strlen(git_short_hash()) != 9 || strlen(build_timestamp()) != 20) return 2;
  if (get_npu_spec("OSTREL") != get_npu_spec("ostrel") || get_npu_spec("ostrel") == NULL) return 3;
  if (get_npu_spec("vantorin") != NULL || get_npu_spec("") != NULL) return 4;
  if (get_npu_spec("ostrel-2pe") == get_npu_spec("ostrel")) return 5;
  zul_string_destroy(NULL);
  zul_buffer_destroy(NULL, 0);
  options = zul_session_option_create();
  if (zul_session_option_set_compiler_config(options, "a: [1, 2") != zul_error_code_invalid_yaml) return 6;
  if (zul_session_option_set_compiler_config(options, "a: 1") != zul_error_code_success) return 7;
  zul_session_option_destroy(options);
  puts("ok");
  return 0;
}
