// FUZZ_CHECK: the property check of the fuzz targets. Unlike assert it stays on in every build,
// and it names the failed condition before aborting, so libFuzzer keeps the input as a crash.
#ifndef QUILLMERE_TESTS_FUZZ_FUZZ_CHECK_H
#define QUILLMERE_TESTS_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: FUZZ_CHECK failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)

#endif  // QUILLMERE_TESTS_FUZZ_FUZZ_CHECK_H
