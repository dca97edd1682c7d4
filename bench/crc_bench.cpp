// CRC-32 of frame-sized inputs: the kernel's crc32_le (which the DM9000
// model uses for the FCS of every frame both ways) against the libraries
// that offer the same CRC: zlib's crc32 and ISA-L's crc32_gzip_refl. Both
// keep zlib's convention; crc32_le(seed) is ~zlib_crc32(~seed). Lengths: a
// multicast address, a minimum frame without and with its FCS, a full frame.
// Each call's result feeds the next call's start, so the figure is the
// latency of one CRC.
#include <benchmark/benchmark.h>

#include <isa-l/crc.h>
#include <linux/crc32.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<unsigned char> frame_bytes() {
  std::vector<unsigned char> v(1518);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(i * 131 + 7);
  return v;
}

template <typename F>
void run(benchmark::State& state, F crc) {
  const auto data = frame_bytes();
  const auto len = std::size_t(state.range(0));
  std::uint32_t c = 0;
  for (auto _ : state) {
    c = crc(c, data.data(), len);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(len));
}

void BM_Crc32Le(benchmark::State& state) {
  run(state, [](std::uint32_t c, const unsigned char* p, std::size_t n) { return ~crc32_le(~c, p, n); });
}
void BM_Crc32Zlib(benchmark::State& state) {
  run(state,
      [](std::uint32_t c, const unsigned char* p, std::size_t n) { return std::uint32_t(crc32(c, p, uInt(n))); });
}
void BM_Crc32Isal(benchmark::State& state) {
  run(state, [](std::uint32_t c, const unsigned char* p, std::size_t n) { return crc32_gzip_refl(c, p, n); });
}
BENCHMARK(BM_Crc32Le)->Arg(6)->Arg(60)->Arg(64)->Arg(1514);
BENCHMARK(BM_Crc32Zlib)->Arg(6)->Arg(60)->Arg(64)->Arg(1514);
BENCHMARK(BM_Crc32Isal)->Arg(6)->Arg(60)->Arg(64)->Arg(1514);

}  // namespace
