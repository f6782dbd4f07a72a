#pragma once

// CRVHX_THREAD_LOCAL declares the library's own per-thread values, which
// the paths of every task read and write several times over.
//
// In an ELF shared object a thread_local defaults to the general-dynamic
// model: every access calls __tls_get_addr, a few nanoseconds each, a
// dozen times per task. The initial-exec model reads the value at a fixed
// offset from the thread pointer instead. It takes room in the static TLS
// block, which a library loaded after start-up (dlopen) gets from the few
// hundred bytes the loader keeps spare for that; every value declared so is
// a plain pointer, flag or counter, well under a hundred bytes in all. Only
// trivially destructible values may be declared with it: nothing of the
// library runs at thread exit for them.
//
// Elsewhere (Windows DLLs, other object formats) the platform's own model
// stays.
#if defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))
#  define CRVHX_THREAD_LOCAL thread_local __attribute__((tls_model("initial-exec")))
#else
#  define CRVHX_THREAD_LOCAL thread_local
#endif
