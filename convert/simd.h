#pragma once

// SSE2 is part of every x86-64 processor, so the code may use it without a
// check at run time. MARVOLIX_SCALAR builds the plain code instead, which
// other processors use, so that it is tested on x86-64 too.
#if defined(__SSE2__) && !defined(MARVOLIX_SCALAR)
#define MARVOLIX_SSE2 1
#include <emmintrin.h>
#else
#define MARVOLIX_SSE2 0
#endif

// The decoder's SSSE3 and AVX2 kernels, chosen at start-up by what the
// processor has: x86-64 with GCC or Clang. Windows keeps to SSSE3: its
// compilers do not align the stack for spilled 32-byte vectors.
#if MARVOLIX_SSE2 && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MARVOLIX_SSSE3_KERNEL 1
#if !defined(_WIN32)
#define MARVOLIX_AVX2_KERNEL 1
#else
#define MARVOLIX_AVX2_KERNEL 0
#endif
#else
#define MARVOLIX_SSSE3_KERNEL 0
#define MARVOLIX_AVX2_KERNEL 0
#endif

// A region of a unit whose functions are built for more of the processor
// than the rest of the program, FEATURES as the target attribute names them.
#define MARVOLIX_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define MARVOLIX_BEGIN_TARGET(features) \
  MARVOLIX_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define MARVOLIX_END_TARGET _Pragma("clang attribute pop")
#else
#define MARVOLIX_BEGIN_TARGET(features) MARVOLIX_PRAGMA(GCC push_options) MARVOLIX_PRAGMA(GCC target(features))
#define MARVOLIX_END_TARGET _Pragma("GCC pop_options")
#endif
