// What the processor offers beyond the x86-64 base, asked once when the program starts: the
// searches and copies that have a wider form choose it by this.
#pragma once

namespace kova {

#if defined(__x86_64__) || defined(__i386__)
inline const bool has_avx2 = __builtin_cpu_supports("avx2") != 0;
#endif

}  // namespace kova
