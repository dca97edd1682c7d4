// One libFuzzer target: TAVREL_FUZZ_TARGET names it (fuzz/CMakeLists.txt
// builds this file once per target). A finding of the oracle aborts, so
// libFuzzer keeps the input as a crash.
#include "fuzz/harness.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const fuzz::Finding f = fuzz::run(TAVREL_FUZZ_TARGET, data, size)) {
    std::fprintf(stderr, "\n==tavrel-fuzz== %s: %s\n", TAVREL_FUZZ_TARGET, f.what.c_str());
    std::abort();
  }
  return 0;
}
