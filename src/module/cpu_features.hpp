// The processor features that select a kernel at run time (release builds target baseline x86-64;
// the faster kernels are compiled for their feature and chosen here). Pure C++.
#pragma once

namespace korvex {

struct CpuFeatures {
  bool popcnt = false;
  bool avx2 = false;
  bool avx512f = false;
  bool avx512_popcnt = false;  // AVX-512 F with VPOPCNTDQ
};

// The features of the processor running this process, probed once.
inline const CpuFeatures& cpu_features() {
  static const CpuFeatures features = [] {
    __builtin_cpu_init();  // a static initialiser may get here before libgcc's own initialisation
    return CpuFeatures{
        __builtin_cpu_supports("popcnt") != 0, __builtin_cpu_supports("avx2") != 0,
        __builtin_cpu_supports("avx512f") != 0,
        __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vpopcntdq") != 0};
  }();
  return features;
}

}  // namespace korvex
