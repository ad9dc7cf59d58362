/* The C interface's contract, seen from a C program:
 *   contract_check fatal PROGRAM   every function that ends the process for a null pointer
 *                                  argument, once per argument, each in a child process: it exits
 *                                  with status 101 and says on stderr which function and which
 *                                  argument (after the handle type's text for a handle)
 *   contract_check quiet PROGRAM   internal failures told on stderr, or not, as NPU_LOG and
 *                                  enable_logging say, each setting in its own child process
 *   contract_check texts PROGRAM   the texts of guarded calls that meet a missing value, of named
 *                                  runs that do not fit, of a session's runs after a failed one
 *                                  (a queued asynchronous submission included), of a task
 *                                  model's failure on its callback's thread, of a synchronous
 *                                  model's runs after a timed-out one, and of a task model whose
 *                                  every task has failed
 * (PROGRAM: the runtime tests' program, on the stand-in device.) Prints "ok" and exits 0 when every
 * check holds; else names the failed one. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "libnpu/standin.h"
#include "zul.h"

/* Room for 65536 bytes. main fills it before any mode runs, so each forked child starts with its
   own copy. main refuses a file that fills the whole array, since a longer file cut off at that
   point would look the same. */
static uint8_t program[1 << 16];
static size_t program_len;

/* What the cases call their functions on: made on demand, in the child that needs them. */
static zul_handle_t* runtime(void) {
  /* A failed setup leaves with status 2. As fatal() accepts only 101, a case whose helper breaks
     is reported rather than mistaken for the expected ending. The helpers below keep to the same
     status. */
  zul_handle_t* h = NULL;
  if (create_zul(&h) != zul_error_code_success) exit(2);
  return h;
}
/* The runtime handle made here is not kept, so nobody destroys it. The helpers leave their objects
   to the end of the child process, which is why they belong in a child and not in the parent. */
static zul_sync_model_t* sync_model(void) {
  zul_sync_model_t* m = NULL;
  if (zul_create_sync_model(runtime(), program, program_len, &m) != zul_error_code_success) exit(2);
  return m;
}
/* Gives no callback, because the cases that use this model pass a null `task` and do not run
   anything on it. */
static zul_task_model_t* task_model(void) {
  zul_task_model_t* m = NULL;
  if (zul_create_task_model(runtime(), program, program_len, 0, NULL, NULL, NULL, &m) != zul_error_code_success) exit(2);
  return m;
}
/* The session stays open on purpose: the model pointer comes from it, and the caller has no other
   hold on the session to keep it or to close it. */
static const zul_model_t* model(void) {
  zul_session_t* s = NULL;
  if (zul_session_create(program, program_len, NULL, &s) != zul_error_code_success) exit(2);
  return zul_session_get_model(s);
}
/* Hands back the queue alone and leaves its session open. The cases that use it pass real places
   for context and array, so that `code` is the one null argument in the call. */
static zul_completion_queue_t* queue(void) {
  zul_async_session_t* s = NULL;
  zul_completion_queue_t* q = NULL;
  if (zul_async_session_create(program, program_len, NULL, &s, &q) != zul_error_code_success) exit(2);
  return q;
}

/* function, argument, the handle type's text ("" for none), the call */
#define FATAL_CASES(X)                                                                                     \
  X("create_zul", "handle", "", create_zul(NULL))                                                         \
  X("zul_create_sync_model", "model", "", zul_create_sync_model(runtime(), program, program_len, NULL))   \
  X("zul_create_task_model", "model", "",                                                                 \
    zul_create_task_model(runtime(), program, program_len, 0, NULL, NULL, NULL, NULL))                    \
  X("model_count_inputs", "model", "invalid zul_sync_model_t pointer", model_count_inputs(NULL))          \
  X("model_count_outputs", "model", "invalid zul_sync_model_t pointer", model_count_outputs(NULL))        \
  X("model_input_tensor", "model", "invalid zul_sync_model_t pointer", model_input_tensor(NULL, 0, &t))   \
  X("model_input_tensor", "tensor", "", model_input_tensor(sync_model(), 0, NULL))                        \
  X("model_output_tensor", "model", "invalid zul_sync_model_t pointer", model_output_tensor(NULL, 0, &t)) \
  X("model_output_tensor", "tensor", "", model_output_tensor(sync_model(), 0, NULL))                      \
  X("model_run", "model", "invalid zul_sync_model_t pointer", model_run(NULL))                            \
  X("task_model_get_task", "model", "", task_model_get_task(NULL, &task))                                 \
  X("task_model_get_task", "task", "", task_model_get_task(task_model(), NULL))                           \
  X("task_model_try_get_task", "model", "", task_model_try_get_task(NULL, &task))                         \
  X("task_model_try_get_task", "task", "", task_model_try_get_task(task_model(), NULL))                   \
  X("task_model_is_all_task_done", "model", "", task_model_is_all_task_done(NULL))                        \
  X("task_input", "task", "", task_input(NULL, 0))                                                        \
  X("task_input_size", "task", "", task_input_size(NULL, 0))                                              \
  X("task_execute", "task", "", task_execute(NULL, 0))                                                    \
  X("zul_session_option_set_device", "o", "", zul_session_option_set_device(NULL, "npu0pe0"))             \
  X("zul_session_option_set_device", "device", "", zul_session_option_set_device(options, NULL))          \
  X("zul_session_option_set_worker_num", "o", "", zul_session_option_set_worker_num(NULL, 1))             \
  X("zul_session_option_set_batch_size", "o", "", zul_session_option_set_batch_size(NULL, 1))             \
  X("zul_session_option_set_input_queue_size", "o", "", zul_session_option_set_input_queue_size(NULL, 1)) \
  X("zul_session_option_set_output_queue_size", "o", "",                                                  \
    zul_session_option_set_output_queue_size(NULL, 1))                                                    \
  X("zul_session_option_set_compiler_config", "o", "", zul_session_option_set_compiler_config(NULL, "{}")) \
  X("zul_session_option_set_compiler_config", "yaml", "",                                                 \
    zul_session_option_set_compiler_config(options, NULL))                                                \
  X("zul_session_option_set_compiler_log_path", "o", "",                                                  \
    zul_session_option_set_compiler_log_path(NULL, "log"))                                                \
  X("zul_session_option_set_compiler_log_path", "path", "",                                               \
    zul_session_option_set_compiler_log_path(options, NULL))                                              \
  X("zul_session_option_enable_compiler_hints", "o", "", zul_session_option_enable_compiler_hints(NULL, 1)) \
  X("zul_session_get_model", "session", "", zul_session_get_model(NULL))                                  \
  X("zul_async_session_get_model", "session", "invalid zul_async_session_t pointer",                      \
    zul_async_session_get_model(NULL))                                                                    \
  X("zul_completion_queue_next", "code", "", zul_completion_queue_next(queue(), &context, &array, NULL))   \
  X("zul_completion_queue_try_next", "code", "",                                                          \
    zul_completion_queue_try_next(queue(), &context, &array, NULL))                                       \
  X("zul_completion_queue_next_timeout", "code", "",                                                      \
    zul_completion_queue_next_timeout(queue(), 1, &context, &array, NULL))                                \
  X("zul_input_num", "model", "invalid zul_model_t pointer", zul_input_num(NULL))                         \
  X("zul_output_num", "model", "invalid zul_model_t pointer", zul_output_num(NULL))                       \
  X("zul_input_desc", "model", "invalid zul_model_t pointer", zul_input_desc(NULL, 0))                    \
  X("zul_output_desc", "model", "invalid zul_model_t pointer", zul_output_desc(NULL, 0))                  \
  X("zul_tensor_desc_by_name", "model", "invalid zul_model_t pointer", zul_tensor_desc_by_name(NULL, "x")) \
  X("zul_tensor_desc_by_name", "name", "", zul_tensor_desc_by_name(model(), NULL))                        \
  X("zul_tensor_array_create_inputs", "model", "invalid zul_model_t pointer",                             \
    zul_tensor_array_create_inputs(NULL))                                                                 \
  X("zul_tensor_array_create_outputs", "model", "invalid zul_model_t pointer",                            \
    zul_tensor_array_create_outputs(NULL))                                                                \
  X("zul_tensor_array_create_by_names", "model", "invalid zul_model_t pointer",                           \
    zul_tensor_array_create_by_names(NULL, names, 1))                                                     \
  X("zul_tensor_array_create_by_names", "names[0]", "", zul_tensor_array_create_by_names(model(), null_names, 1)) \
  X("zul_tensor_array_allocate_inputs", "model", "invalid zul_model_t pointer",                           \
    zul_tensor_array_allocate_inputs(NULL))                                                               \
  X("zul_tensor_array_allocate_outputs", "model", "invalid zul_model_t pointer",                          \
    zul_tensor_array_allocate_outputs(NULL))                                                              \
  X("zul_tensor_array_allocate_by_names", "model", "invalid zul_model_t pointer",                         \
    zul_tensor_array_allocate_by_names(NULL, names, 1))                                                   \
  X("zul_tensor_array_allocate_by_names", "names[0]", "",                                                 \
    zul_tensor_array_allocate_by_names(model(), null_names, 1))                                           \
  X("zul_tensor_array_get", "array", "", zul_tensor_array_get(NULL, 0))                                   \
  X("zul_tensor_array_len", "array", "", zul_tensor_array_len(NULL))                                      \
  X("zul_tensor_array_destroy", "array", "", zul_tensor_array_destroy(NULL))                              \
  X("zul_tensor_name", "desc", "invalid zul_tensor_desc_t pointer", zul_tensor_name(NULL))                \
  X("zul_tensor_dim_num", "desc", "invalid zul_tensor_desc_t pointer", zul_tensor_dim_num(NULL))          \
  X("zul_tensor_dim", "desc", "invalid zul_tensor_desc_t pointer", zul_tensor_dim(NULL, 0))               \
  X("zul_tensor_stride", "desc", "invalid zul_tensor_desc_t pointer", zul_tensor_stride(NULL, 0))         \
  X("zul_tensor_axis", "desc", "invalid zul_tensor_desc_t pointer", zul_tensor_axis(NULL, 0))             \
  X("zul_tensor_dtype", "desc", "invalid zul_tensor_desc_t pointer", zul_tensor_dtype(NULL))              \
  X("zul_tensor_quantization_parameter", "desc", "invalid zul_tensor_desc_t pointer",                     \
    zul_tensor_quantization_parameter(NULL, &scale, &zero_point))                                         \
  X("zul_tensor_len", "desc", "invalid zul_tensor_desc_t pointer", zul_tensor_len(NULL))                  \
  X("zul_tensor_size", "desc", "invalid zul_tensor_desc_t pointer", zul_tensor_size(NULL))                \
  X("zul_tensor_create", "desc", "invalid zul_tensor_desc_t pointer", zul_tensor_create(NULL))            \
  X("zul_tensor_create_with_buffer", "desc", "invalid zul_tensor_desc_t pointer",                         \
    zul_tensor_create_with_buffer(NULL, NULL, 0, NULL))                                                   \
  X("zul_tensor_buffer", "tensor", "invalid zul_tensor_t pointer", zul_tensor_buffer(NULL))               \
  X("zul_tensor_buffer_size", "tensor", "invalid zul_tensor_t pointer", zul_tensor_buffer_size(NULL))     \
  X("profiler_disable", "guard", "invalid zul_profiler_guard_t pointer", profiler_disable(NULL))          \
  X("profiler_record_end", "record", "invalid zul_profiler_record_t pointer", profiler_record_end(NULL))

/* One row of FATAL_CASES without its call: just the strings that fatal() needs to build the
   expected text. The call is compiled separately, in call(). */
struct fatal_case {
  const char *function, *argument, *handle_text;
};
/* Drops the fourth parameter, so the names used inside the calls (`t`, `task`, `options` and so
   on) need not exist at file scope. Because the table and call() expand the same list, row i here
   is case i there; a new case goes into the list and nowhere else. */
#define ROW(function, argument, handle_text, call) {function, argument, handle_text},
static const struct fatal_case fatal_cases[] = {FATAL_CASES(ROW)};
#undef ROW

/* Makes the call of case `which` (in the child). */
static void call(size_t which) {
  /* The calls in FATAL_CASES refer to these locals by name, so renaming one means changing the
     list as well. */
  zul_tensor_t* t = NULL;
  zul_task_t* task = NULL;
  /* A real option object, so that in cases such as zul_session_option_set_device(options, NULL)
     the second argument is the only null one. */
  zul_session_option_t* options = zul_session_option_create();
  void* context = NULL;
  zul_tensor_array_t* array = NULL;
  const char* names[] = {"x"};
  /* The array itself is valid and its first element is null, which is why the expected argument in
     those cases is `names[0]` and not `names`. */
  const char* null_names[] = {NULL};
  double scale = 0;
  int32_t zero_point = 0;
  /* Counts the rows passed so far; it is compared with `which` and then increased once per row. */
  size_t i = 0;
/* Turns each row into its own test. With which = 2, the first two rows compare 0 and 1 and move
   on, and the third compares 2 and makes the zul_create_task_model call. The arguments are
   evaluated only in the chosen row, so no other row's runtime or session is made. The cast to void
   lets functions with and without a result share one form. */
#define CALL(function, argument, handle_text, call) \
  if (i++ == which) {                               \
    (void)call;                                     \
    return;                                         \
  }
  /* Reaching the return inside a row means that the process survived the null pointer; in_child
     then ends the child with 0, which fatal() counts as a failed case. */
  FATAL_CASES(CALL)
#undef CALL
  (void)t, (void)task, (void)options, (void)context, (void)array, (void)names, (void)null_names;
  (void)scale, (void)zero_point;
}

/* Runs `body(which)` in a child; its stderr into `err`, its wait status into `status`. */
static int in_child(void (*body)(size_t), size_t which, char* err, size_t capacity, int* status) {
  /* The pipe carries the child's stderr: the child writes to fds[1], the parent reads from fds[0]. */
  int fds[2];
  size_t got = 0;
  ssize_t n;
  pid_t pid;
  if (pipe(fds) != 0) return 1;
  /* fork copies unwritten stdio buffers too. Without this flush, a child that leaves through exit,
     as the helpers do on failure, would print the parent's pending output a second time. */
  fflush(stdout);
  fflush(stderr);
  /* A child of its own for each case lets the parent outlive a call that ends the process, and
     keeps environment changes and logging settings from reaching the next case. */
  pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(fds[0]);
    /* Descriptor 2 is replaced rather than the stdio stream, so text written to stderr by the
       library is caught whatever language or buffer it comes through. */
    dup2(fds[1], 2);
    body(which);
    /* _exit skips the exit handlers and the stdio buffers inherited from the parent, so nothing
       but what the body itself wrote ends up in the pipe. */
    _exit(0); /* the call returned: not fatal */
  }
  /* The parent has to give up its own copy of the write end. While that stays open, read would
     wait forever for an end of file after the child has gone. */
  close(fds[1]);
  while (got + 1 < capacity && (n = read(fds[0], err + got, capacity - 1 - got)) > 0) got += (size_t)n;
  /* The loop stops at capacity - 1, so this byte always fits: with 4096 bytes, at most 4095 are
     text. Callers may therefore use strstr and strcmp on `err`, even when the child wrote nothing. */
  err[got] = '\0';
  /* Closing before waitpid matters when the child writes more than `err` holds: its next write
     then fails instead of blocking on a full pipe while the parent waits for it to end. */
  close(fds[0]);
  return waitpid(pid, status, 0) == pid ? 0 : 1;
}

/* Builds each case's expected line from its table row, runs the case in a child and stops at the
   first that differs. */
static int fatal(void) {
  size_t i;
  for (i = 0; i < sizeof fatal_cases / sizeof fatal_cases[0]; ++i) {
    const struct fatal_case* c = &fatal_cases[i];
    char err[4096], want[512];
    int status = 0;
    /* Two shapes of text. A row with a handle text gives, for model_run, "invalid zul_sync_model_t
       pointer: the argument `model` of model_run is null". A row without one gives, for
       create_zul, "zul: create_zul: the argument `handle` is null; pass a valid pointer". */
    if (c->handle_text[0] != '\0') {
      snprintf(want, sizeof want, "%s: the argument `%s` of %s is null\n", c->handle_text, c->argument,
               c->function);
    } else {
      snprintf(want, sizeof want, "zul: %s: the argument `%s` is null; pass a valid pointer\n", c->function,
               c->argument);
    }
    CHECK(in_child(call, i, err, sizeof err, &status) == 0);
    /* WIFEXITED comes first because the exit status has a meaning only for a process that exited;
       an end by signal fails the case. The text may stand among other output, but the word
       "unwrap" may appear nowhere in it. */
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 101 || strstr(err, want) == NULL || strstr(err, "unwrap")) {
      fprintf(stderr, "case %s(%s): status %d, stderr:\n%s\nwanted (exit 101):\n%s", c->function, c->argument,
              status, err, want);
      return 1;
    }
  }
  return 0;
}

/* A hardware configuration that cannot be made ends a call without a status (setting the worker
 * count reads its queue depth) with every layer of the failure: the key and what to give. */
static void set_worker_num_without_config(size_t which) {
  /* Written to the working directory, which must therefore be writable. The file has an
     architecture_id and no page counts, and the expected message reports the physical pages as 0. */
  FILE* f = fopen("config_without_pages.yaml", "w");
  (void)which;
  /* The result of fclose counts as well, because buffered text may reach the disk only then.
     Status 3 keeps a failed setup apart from the 101 that is wanted. */
  if (f == NULL || fputs("architecture_id: 1\n", f) < 0 || fclose(f) != 0) _exit(3);
  /* Set in the child alone, so the parent and the later cases keep their own configuration. It has
     to precede the option call, which is what reads the configuration. */
  setenv("NPU_GLOBAL_CONFIG_PATH", "config_without_pages.yaml", 1);
  zul_session_option_set_worker_num(zul_session_option_create(), 2);
}

/* Stands outside the table because the failure comes from the environment and not from a null
   argument, so its text follows neither of the two shapes. */
static int fatal_config(void) {
  char err[4096];
  int status = 0;
  /* The parts of this text are all checked: the division that failed, the key with its value, the
     formula that uses it, and the variables that choose the file. It has no line end because it is
     searched for inside the output. */
  const char* want =
      "attempt to divide by zero: the hardware configuration's physical_pages is 0, and size_sram_slice_address_space "
      "is virtual_pages x (size_actual_sram_slice / physical_pages): give the number of physical pages, at least 1: "
      "NPU_GLOBAL_CONFIG_PATH (or KRT_CONFIG_PATH) chooses the hardware configuration";
  CHECK(in_child(set_worker_num_without_config, 0, err, sizeof err, &status) == 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 101 || strstr(err, want) == NULL) {
    fprintf(stderr, "set_worker_num without a configuration: status %d, stderr:\n%s\nwanted (exit 101):\n%s\n",
            status, err, want);
    return 1;
  }
  return 0;
}

/* An internal failure is told on stderr in one line unless the caller turned the interface's
 * failures off: NPU_LOG before enable_logging, then enable_logging's own filter (-1: not called).
 * A target the library has no records of is named once on stderr, as what silenced them. */
static const struct quiet_case {
  /* Null and "" are separate cases: null removes the variable, "" sets it to an empty value. Both
     are expected to let errors through. */
  const char* npu_log; /* NULL: unset */
  /* Wider than the uint32_t that enable_logging takes, so that -1 can mean "not called" while
     4294967295, the largest level a caller can pass, is still a value of its own. */
  long long level;
  /* Whether the two failure lines are expected; 0 means that both are missing. */
  int heard;
  /* Independent of `heard`: with "other=trace" the failures are silent, yet the warning that names
     `other` is still expected. */
  const char* unknown; /* the target named, or NULL */
} quiet_cases[] = {
    {NULL, -1, 1, NULL},       {"", -1, 1, NULL},      {"error", -1, 1, NULL},  {"zul::capi=error", -1, 1, NULL},
    {"off", -1, 0, NULL},      {"zul::capi=off", -1, 0, NULL}, {"warn,zul=off", -1, 0, NULL},
    {"other=trace", -1, 0, "other"},
    {NULL, 0, 0, NULL},        {NULL, 1, 1, NULL},     {"off", 5, 0, NULL},     {"error", 0, 1, NULL},
    /* Junk: a directive that is no level or target is dropped, and a filter left empty passes
     * errors; a value that is not UTF-8 is as unset; a bare word is a target, which silences the
     * others; a level past trace is trace. */
    {"zul=loud", -1, 1, NULL}, {",, ,", -1, 1, NULL},  {"=error", -1, 1, NULL}, {"\xff\xfe", -1, 1, NULL},
    {"loud", -1, 0, "loud"},   {NULL, 6, 1, NULL},     {NULL, 4294967295LL, 1, NULL},
};

/* Causes two failures in a fixed order, one reported with the function's name first and one with
   the handle type's text first. The expected `lines` in quiet() follow that order. */
static void fail_internally(size_t which) {
  const struct quiet_case* c = &quiet_cases[which];
  void* context = NULL;
  zul_tensor_array_t* array = NULL;
  zul_error_code_t code = 0;
  /* The variable is set or removed before the first call into the library. Removing it also
     matters: a value inherited from the shell that started the test would change the rows that
     expect none. */
  if (c->npu_log) {
    setenv("NPU_LOG", c->npu_log, 1);
  } else {
    unsetenv("NPU_LOG");
  }
  if (c->level >= 0) enable_logging((uint32_t)c->level);
  /* The status must be right whether or not the failure is heard. Silencing changes the output
     alone, and a wrong status ends the child with 3, which quiet() rejects. */
  if (zul_session_run(NULL, NULL, NULL) != zul_error_code_internal_error) _exit(3);
  /* This call returns false and gives its reason through `code`, so both are checked. */
  if (zul_completion_queue_try_next(NULL, &context, &array, &code) || code != zul_error_code_internal_error) _exit(3);
}

/* Runs each setting in a child and compares its whole stderr with the text put together from the
   row. */
static int quiet(void) {
  static const char* lines =
      "zul: zul_session_run: the argument `session` is null; pass a valid pointer\n"
      "zul: invalid zul_completion_queue_t pointer: the argument `queue` of zul_completion_queue_try_next is null\n";
  size_t i;
  for (i = 0; i < sizeof quiet_cases / sizeof quiet_cases[0]; ++i) {
    const struct quiet_case* c = &quiet_cases[i];
    /* Starts empty, and stays so for rows that are neither heard nor name an unknown target, such
       as {"off", 5}: for those the child must write nothing at all. */
    char err[4096], want[2048] = "";
    int status = 0;
    if (c->unknown) {
      snprintf(want, sizeof want,
               "warning: NPU_LOG names `%s`, which is neither a level (off, error, warn, info, debug, trace) nor a "
               "target of this library's records, and with no level given every other target is off, errors too: "
               "give a level (NPU_LOG=debug) or a target with one (NPU_LOG=warn,npu_onnx=debug)\n",
               c->unknown);
    }
    /* The bound leaves room for what is already in `want` and for the terminator. In the present
       rows the warning and the failure lines do not occur together. */
    if (c->heard) strncat(want, lines, sizeof want - strlen(want) - 1);
    CHECK(in_child(fail_internally, i, err, sizeof err, &status) == 0);
    /* An exact comparison, unlike the search in fatal(): one extra, missing or repeated line fails
       the row. Exit status 0 shows that both calls gave the expected codes. */
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || strcmp(err, want) != 0) {
      fprintf(stderr, "NPU_LOG %s%s%s, enable_logging(%lld): status %d, stderr:\n%s\nwanted:\n%s",
              c->npu_log ? "'" : "", c->npu_log ? c->npu_log : "unset", c->npu_log ? "'" : "", c->level, status,
              err, want[0] ? want : "(nothing)\n");
      return 1;
    }
  }
  return 0;
}

/* The calls with a status: the text of the last failure, never an internal one. */
static int failed_with(zul_error_code_t got, zul_error_code_t code, const char* text) {
  /* Returns 0 when code and text both match, hence the `!` in the callers' checks. `got` is
     usually the call itself: C evaluates it before this body starts, so the message read here is
     the one that call left behind. */
  if (got == code && strcmp(zul_last_error_message(), text) == 0 && strstr(text, "unwrap") == NULL) return 0;
  fprintf(stderr, "code %u (wanted %u), text:\n%s\nwanted:\n%s\n", got, code, zul_last_error_message(), text);
  return 1;
}

/* Filled on a worker's thread and read by texts() after destroy_task_model has joined that worker;
   the join is what makes reading without a lock correct. */
static char callback_text[1024];
static zul_error_code_t callback_code;
/* The last error text is kept per thread, so it has to be copied here, on the thread where the run
   failed. The main thread would read its own text instead. */
static void on_error(uint64_t user, zul_error_code_t code) {
  (void)user;
  callback_code = code;
  snprintf(callback_text, sizeof callback_text, "%s", zul_last_error_message());
}

/* The failed runs of a task model's tasks, which may fail on two worker threads at once. */
static pthread_mutex_t task_mu = PTHREAD_MUTEX_INITIALIZER;
/* Signalled after each change of task_failures, with task_mu held, so that a waiter cannot miss
   the change between its test and its wait. */
static pthread_cond_t task_cv = PTHREAD_COND_INITIALIZER;
/* Guarded by task_mu while workers exist. It is not set back to 0, so tasks_that_all_fail relies
   on being the one user and on running once per process. */
static int task_failures;
static void on_task_error(uint64_t user, zul_error_code_t code) {
  (void)user;
  pthread_mutex_lock(&task_mu);
  /* Adds 1 for a failed run and 0 for any other code, so a callback with an unexpected code shows
     up as a count that stays too low. */
  task_failures += code == zul_error_code_run_failed;
  pthread_cond_signal(&task_cv);
  pthread_mutex_unlock(&task_mu);
}
/* Whether n runs have failed within 20 s. */
static int task_failures_reach(int n) {
  struct timespec until;
  int reached;
  /* pthread_cond_timedwait measures against CLOCK_REALTIME for a condition variable with default
     attributes, so the deadline has to come from that clock. */
  clock_gettime(CLOCK_REALTIME, &until);
  /* The deadline is a point in time and not a duration, so early or spurious wake-ups do not
     extend the 20 seconds. */
  until.tv_sec += 20;
  pthread_mutex_lock(&task_mu);
  /* Tests the count before waiting, so failures that came earlier are seen at once, and tests it
     again after each wake-up. A timeout or another error ends the loop. */
  while (task_failures < n && pthread_cond_timedwait(&task_cv, &task_mu, &until) == 0) {
  }
  /* Decided from the count and not from how the wait ended: a failure that arrives together with
     the timeout still counts. */
  reached = task_failures >= n;
  pthread_mutex_unlock(&task_mu);
  return reached;
}

/* A run that times out ends the poll thread: the next run, which never waits, fails at its request
 * with the channel's send text and the run that ended it. */
static int runs_after_a_time_out(void) {
  static uint8_t zeros[1 << 12];
  zul_handle_t* handle = NULL;
  zul_sync_model_t* sync = NULL;
  zul_tensor_t* input = NULL;
  const char* timed_out =
      "receiving on an empty and disconnected channel: the device did not commit within NPU_WAIT_FOR_COMMIT_TIMEOUT = "
      "20 ms (Error: npu_wait_timeout): Model#0 [0, ";
  /* The limit is in force only around create_zul. The later text still names 20 ms after the
     variable is gone, so the value belongs to the handle from its creation. */
  setenv("NPU_WAIT_FOR_COMMIT_TIMEOUT", "20", 1);
  CHECK(create_zul(&handle) == zul_error_code_success);
  unsetenv("NPU_WAIT_FOR_COMMIT_TIMEOUT");
  CHECK(zul_create_sync_model(handle, program, program_len, &sync) == zul_error_code_success);
  CHECK(model_input_tensor(sync, 0, &input) == zul_error_code_success);
  /* tensor_fill_buffer is given the tensor's own size, so a tensor larger than the 4096 zero bytes
     would make it read past the array. */
  CHECK(zul_tensor_buffer_size(input) <= sizeof zeros);
  CHECK(tensor_fill_buffer(input, zeros, zul_tensor_buffer_size(input)) == zul_error_code_success);
  /* This good run is number 1, which is why the texts below blame run 2. Adding or removing a run
     here changes the expected text. */
  CHECK(model_run(sync) == zul_error_code_success);
  /* Set up after the good run, so that the next wait for a commit is the one that fails. */
  npu_standin_inject("npu_wait_for_commit", 13, 0, 1);
  CHECK(model_run(sync) == zul_error_code_run_failed);
  /* Compares the beginning only, as the message goes on after "[0, ". On a mismatch the comma
     expression prints the text and yields 0, so the check still fails. */
  CHECK(strncmp(zul_last_error_message(), timed_out, strlen(timed_out)) == 0 ||
        (fprintf(stderr, "text: %s\n", zul_last_error_message()), 0));
  CHECK(!failed_with(model_run(sync), zul_error_code_run_failed,
                     "sending on a disconnected channel: the runtime stopped following the device's commits after run "
                     "2 of Model#0 [0, 672) failed (the device did not commit within NPU_WAIT_FOR_COMMIT_TIMEOUT = 20 "
                     "ms (Error: npu_wait_timeout)), so this run cannot wait for its own; create the device again (a "
                     "new session, or create_zul)"));
  /* The model goes before the handle it was created from; the other tests here keep the same
     order. */
  destroy_sync_model(sync);
  destroy_zul(handle);
  return 0;
}

/* A task model whose every task has failed (two of two): both calls say so at once, naming the
 * first failure, and none is taken or running. One failed of two leaves the other free. */
static int tasks_that_all_fail(void) {
  /* Uses up both tasks one after the other and looks at the model's answers after each step. */
  zul_handle_t* handle = NULL;
  zul_task_model_t* tasks = NULL;
  zul_task_t* task = NULL;
  const char* none_left =
      "receiving on an empty and disconnected channel: every task of the task model has failed, and a failed task is "
      "not used again (the first failure: Error: write_to_dram_failed); create the task model again";
  CHECK(create_zul(&handle) == zul_error_code_success);
  CHECK(zul_create_task_model(handle, program, program_len, 2, NULL, on_task_error, NULL, &tasks) ==
        zul_error_code_success);
  /* The last argument is 2 so that the fault meets both tasks: each one's first write to the
     device fails, and its run ends there. */
  npu_standin_inject("npu_write_to_dram", 26, 0, 2);
  CHECK(task_model_get_task(tasks, &task) == zul_error_code_success);
  CHECK(task_execute(task, 1) == zul_error_code_success);
  /* task_execute returns before the run has ended, so the test has to wait for the callback before
     it looks at the model's state. */
  CHECK(task_failures_reach(1));
  /* A failed task counts as done although it is not available again; otherwise a caller that waits
     for the model to finish would wait forever. */
  CHECK(task_model_is_all_task_done(tasks));
  CHECK(task_model_get_task(tasks, &task) == zul_error_code_success);
  /* The second task has been taken but not started, and that alone makes the model not done. */
  CHECK(!task_model_is_all_task_done(tasks));
  CHECK(task_execute(task, 2) == zul_error_code_success);
  /* Called without waiting for the second failure: the call itself has to come back with no_task
     and not wait for a task that cannot return. */
  CHECK(!failed_with(task_model_get_task(tasks, &task), zul_error_code_no_task, none_left));
  /* Has to follow the blocking call. Once that one has reported that no task is left, the second
     run has surely failed; asked earlier, this call might meet a run still in progress. */
  CHECK(!failed_with(task_model_try_get_task(tasks, &task), zul_error_code_no_task, none_left));
  CHECK(task_model_is_all_task_done(tasks));
  destroy_task_model(tasks);
  destroy_zul(handle);
  /* Checked after the model is destroyed, when the workers are joined and no callback can still be
     running, so the plain read needs no lock. */
  CHECK(task_failures == 2);
  return 0;
}

static int texts(void) {
  zul_session_t* session = NULL;
  zul_async_session_t* async_session = NULL;
  zul_handle_t* handle = NULL;
  zul_task_model_t* tasks = NULL;
  zul_task_t* task = NULL;
  zul_tensor_array_t *inputs, *outputs;
  const zul_model_t* m;
  /* The null second name is the first thing tested; it is replaced by "x" further down for the
     tests that need valid names. */
  const char* in_names[] = {"x", NULL};
  const char* out_names[] = {"y", "z"};
  const char* ended_after_run_3 =
      "internal error: sending on a disconnected channel: the session ended after the failure of run 3 (internal error: Error: write_to_dram_failed): a "
      "worker thread ends after a failed run and none is left; create a new session";
  zul_session_option_t* options;
  zul_completion_queue_t* completions = NULL;
  zul_error_code_t code;
  void* context = NULL;
  uint32_t writes;
  uintptr_t i;

  /* These functions report a null argument by status and text, and the process goes on, so the
     checks run in this process without a child. */
  CHECK(!failed_with(zul_session_create(NULL, 100, NULL, &session), zul_error_code_internal_error,
                     "the program is a null pointer with a length of 100 B: pass the bytes, or a length of 0"));
  /* No bytes at all, behind a null pointer or not, are one empty program: refused as such, not
   * asked for the length of 0 they have. */
  {
    /* A copy, because the calls compared with it replace the thread's last error text. */
    char empty_text[1024];
    /* The expected code and text come from this call and are not spelled out: what matters is that
       a null pointer with length 0 is answered just like a valid pointer with length 0. */
    zul_error_code_t empty = zul_session_create(program, 0, NULL, &session);
    snprintf(empty_text, sizeof empty_text, "%s", zul_last_error_message());
    CHECK(empty != zul_error_code_success && empty != zul_error_code_internal_error);
    CHECK(!failed_with(zul_session_create(NULL, 0, NULL, &session), empty, empty_text));
    CHECK(!failed_with(zul_async_session_create(NULL, 0, NULL, &async_session, &completions), empty, empty_text));
  }
  CHECK(!failed_with(zul_session_create(program, program_len, NULL, NULL), zul_error_code_internal_error,
                     "zul_session_create: the argument `session` is null; pass a valid pointer"));
  /* Only `queue` is null here, so the text has to name that argument and not the session beside
     it. */
  CHECK(!failed_with(zul_async_session_create(program, program_len, NULL, &async_session, NULL),
                     zul_error_code_internal_error,
                     "zul_async_session_create: the argument `queue` is null; pass a valid pointer"));
  CHECK(!failed_with(zul_session_run(NULL, NULL, NULL), zul_error_code_internal_error,
                     "zul_session_run: the argument `session` is null; pass a valid pointer"));

  CHECK(zul_session_create(program, program_len, NULL, &session) == zul_error_code_success);
  m = zul_session_get_model(session);
  inputs = zul_tensor_array_allocate_inputs(m);
  outputs = zul_tensor_array_allocate_outputs(m);
  /* The message gives the position in the array, [1], since the first name is valid. */
  CHECK(!failed_with(zul_session_run_with(session, in_names, 2, out_names, 2, inputs, outputs),
                     zul_error_code_internal_error,
                     "zul_session_run_with: the argument `input_names[1]` is null; pass a valid pointer"));
  CHECK(!failed_with(zul_session_run_with(session, NULL, 1, out_names, 2, inputs, outputs),
                     zul_error_code_internal_error,
                     "zul_session_run_with: the argument `input_names` is null but its count is 1; pass 1 names, "
                     "or a count of 0"));
  /* Gives two input names to a model that has one input, which the expected text lists as a single
     "(unnamed)". The call is refused as a partial execution before the question whether "x" exists
     comes up. */
  in_names[1] = "x";
  CHECK(!failed_with(zul_session_run_with(session, in_names, 2, out_names, 2, inputs, outputs),
                     zul_error_code_unsupported_feature,
                     "Unsupported feature: Model partial execution: input names 'x', 'x' and output names 'y', 'z' "
                     "for the model's inputs (unnamed) and outputs (unnamed), (unnamed); name every input and every "
                     "output once"));
  /* The name arrays are swapped to get counts that fit: one input name, "y", and two output names.
     With the counts right, the lookup of the names is reached, and it fails at "y". */
  CHECK(!failed_with(zul_session_run_with(session, out_names, 1, in_names, 2, inputs, outputs),
                     zul_error_code_tensor_name_not_found,
                     "tensor name not found in the model: y (the model's inputs and outputs carry no names: run it "
                     "with the tensors in model order)"));

  /* A run that fails on the device ends the only worker: later runs say which run that was. */
  CHECK(zul_session_run(session, inputs, outputs) == zul_error_code_success);
  /* One good run precedes this, so the failing run is number 2. The refused zul_session_run_with
     calls above are not counted as runs. */
  npu_standin_inject("npu_write_to_dram", 26, 0, 1);
  CHECK(zul_session_run(session, inputs, outputs) == zul_error_code_internal_error);
  /* Asked twice to show that the answer is stable: the second refusal still blames run 2 and not
     the refusal before it. */
  for (i = 0; i < 2; ++i) {
    CHECK(!failed_with(zul_session_run(session, inputs, outputs), zul_error_code_internal_error,
                       "internal error: sending on a disconnected channel: the session ended after the failure of run 2 (internal error: Error: "
                       "write_to_dram_failed): a worker thread ends after a failed run and none is left; create a "
                       "new session"));
  }
  zul_tensor_array_destroy(inputs);
  zul_tensor_array_destroy(outputs);
  zul_session_destroy(session);

  /* An asynchronous session's submission still queued when its only worker ends completes with
   * why. One unclaimed result (queue size 1) holds the failed run 3 until run 4 is queued. */
  options = zul_session_option_create();
  /* A limit of one unclaimed result is what makes the order of events below predictable. With more
     room, run 3 could end the worker before run 4 is submitted, and that submission would then be
     refused. */
  zul_session_option_set_output_queue_size(options, 1);
  CHECK(zul_async_session_create(program, program_len, options, &async_session, &completions) ==
        zul_error_code_success);
  /* Can be freed as soon as the session exists; the session goes on working below without it. */
  zul_session_option_destroy(options);
  inputs = zul_tensor_array_allocate_inputs(zul_async_session_get_model(async_session));
  /* Taken before run 1, so that the difference after it is the number of device writes that one
     run makes. */
  writes = npu_standin_call_count("npu_write_to_dram");
  CHECK(zul_async_session_run(async_session, (void*)1, inputs) == zul_error_code_success);
  /* Waiting for the result of run 1 comes before the second count; a count taken while the run is
     under way could be too low. */
  CHECK(zul_completion_queue_next(completions, &context, &outputs, &code) && code == zul_error_code_success);
  /* Each successful completion hands over a new output array, which the caller has to destroy
     before `outputs` is used again. */
  zul_tensor_array_destroy(outputs);
  /* The third argument lets that many writes pass first. If run 1 made 3 writes, the next 3, those
     of run 2, succeed and the fault hits the first write of run 3. */
  npu_standin_inject("npu_write_to_dram", 26, npu_standin_call_count("npu_write_to_dram") - writes, 1);
  /* The context values equal the run numbers, so each completion below can be matched to its
     submission. */
  for (i = 2; i <= 4; ++i) {
    /* Submitting succeeds even for the run that will fail, because its failure is delivered
       through the completion queue. */
    CHECK(zul_async_session_run(async_session, (void*)i, inputs) == zul_error_code_success);
  }
  /* Claiming run 2 makes room in the queue, which lets the worker go on to run 3. By now run 4 is
     already submitted. */
  CHECK(zul_completion_queue_next(completions, &context, &outputs, &code) && context == (void*)2);
  zul_tensor_array_destroy(outputs);
  /* A failed completion returns false but still fills in the context and the code. It brings no
     output array, so nothing is destroyed after it. */
  CHECK(!zul_completion_queue_next(completions, &context, &outputs, &code) && context == (void*)3);
  CHECK(code == zul_error_code_internal_error);
  CHECK(!zul_completion_queue_next(completions, &context, &outputs, &code) && context == (void*)4);
  /* The text is that of the failure just taken from the queue: claiming it sets the last error
     text on this thread, although the run failed on another. */
  CHECK(!failed_with(code, zul_error_code_internal_error, ended_after_run_3));
  /* After run 4 has been answered the queue reports that it is closed, so a loop that drains it
     comes to an end and does not block. */
  CHECK(!zul_completion_queue_next(completions, &context, &outputs, &code) &&
        code == zul_error_code_completion_queue_closed);
  /* A submission made after the worker has ended is refused directly, with the same text that the
     queued run 4 received. */
  CHECK(!failed_with(zul_async_session_run(async_session, (void*)5, inputs), zul_error_code_internal_error,
                     ended_after_run_3));
  zul_tensor_array_destroy(inputs);
  zul_completion_queue_destroy(completions);
  zul_async_session_destroy(async_session);

  /* A task model's failed run: the callback's thread reads why. */
  CHECK(create_zul(&handle) == zul_error_code_success);
  /* One task and on_error as its callback, so the single failure below is the one that fills
     callback_text. */
  CHECK(zul_create_task_model(handle, program, program_len, 1, NULL, on_error, NULL, &tasks) == zul_error_code_success);
  CHECK(task_model_get_task(tasks, &task) == zul_error_code_success);
  npu_standin_inject("npu_write_to_dram", 26, 0, 1);
  /* Success means that the run was accepted; its failure is reported through the callback. */
  CHECK(task_execute(task, 7) == zul_error_code_success);
  destroy_task_model(tasks); /* joins the worker, after the callback */
  destroy_zul(handle);
  /* Valid only after the model is destroyed above: before the join, the callback might not have
     run yet. */
  CHECK(callback_code == zul_error_code_run_failed);
  CHECK(strcmp(callback_text, "Error: write_to_dram_failed (this task's slot is not used again: the model has one "
                              "task fewer)") == 0 ||
        (fprintf(stderr, "callback text: %s\n", callback_text), 0));
  /* Stops at the first of the two that fails, and gives 0 when both hold. */
  return runs_after_a_time_out() || tasks_that_all_fail();
}

int main(int argc, char** argv) {
  /* Without exactly two arguments no file is opened, program_len becomes 0 and the usage text
     follows, so argv[1] is not read further down unless it exists. */
  FILE* f = argc == 3 ? fopen(argv[2], "rb") : NULL;
  program_len = f ? fread(program, 1, sizeof program, f) : 0;
  if (f) fclose(f);
  /* A missing, unreadable or empty file gives length 0. A length of 65536 is refused too, because
     the file may go on beyond the buffer. */
  if (program_len == 0 || program_len == sizeof program) {
    fprintf(stderr, "usage: contract_check fatal|quiet|texts PROGRAM\n");
    /* Wrong usage ends with 2, a failed check with 1, so whoever runs the test can tell them
       apart. */
    return 2;
  }
  /* fatal_config runs only after the whole table has passed, since || stops at the first failure. */
  if (strcmp(argv[1], "fatal") == 0    ? fatal() != 0 || fatal_config() != 0
      : strcmp(argv[1], "texts") == 0  ? texts() != 0
      : strcmp(argv[1], "quiet") == 0  ? quiet() != 0
                                       : 1) {
    return 1;
  }
  puts("ok");
  return 0;
}
