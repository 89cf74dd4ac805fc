// A link-time seam: a function with a weak default in the library that a
// test program replaces with its own definition.  The default must never be
// inlined or otherwise looked into by the optimiser (link-time optimisation
// included), or callers inside the library would keep using it.
#pragma once

#if defined(__clang__)
#define BUSXCHG_SEAM [[gnu::weak, gnu::noinline]]
#else
#define BUSXCHG_SEAM [[gnu::weak, gnu::noipa]]
#endif
