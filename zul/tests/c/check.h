/* The C tests' check: a condition that does not hold names itself and makes the function return 1. */
#ifndef ZUL_TESTS_C_CHECK_H
#define ZUL_TESTS_C_CHECK_H

#include <stdio.h>

#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                          \
    }                                                                    \
  } while (0)

#endif
