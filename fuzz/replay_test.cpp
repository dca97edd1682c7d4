// Every kept fuzz input runs clean: the seed corpora (fuzz/corpus/TARGET/)
// and the inputs that found a fault once (fuzz/regressions/TARGET/, each
// kept with its fix). The oracle is the fuzz targets' own.
#include "fuzz/harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

class KeptInputs : public ::testing::TestWithParam<std::string> {};

std::vector<char> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_P(KeptInputs, RunClean) {
  const std::string target = GetParam();
  unsigned files = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path dir = fs::path(TAVREL_FUZZ_DIR) / kind / target;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!e.is_regular_file() || e.path().filename().string().front() == '.') continue;
      const auto bytes = slurp(e.path());
      ++files;
      const fuzz::Finding f = fuzz::run(target, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      EXPECT_FALSE(f) << e.path() << ": " << f.what;
    }
  }
  EXPECT_GT(files, 0u) << "no seed inputs for " << target << " under " << TAVREL_FUZZ_DIR;
}

INSTANTIATE_TEST_SUITE_P(Targets, KeptInputs, ::testing::ValuesIn(fuzz::targets()),
                         [](const auto& info) { return info.param; });

// The harness's oracle sees what it must: a module input whose steps make
// the kernel report (a module unloaded with a file open is refused, so the
// leak path is not that; a frame the partner never sent cannot be planted
// from outside). Here: an empty input loads and unloads every module clean,
// and the script tool says a console-only input as console lines.
TEST(FuzzHarness, EmptyInputsLoadAndUnloadCleanly) {
  for (const auto& t : fuzz::targets()) {
    if (!fuzz::is_module_target(t)) continue;
    EXPECT_FALSE(fuzz::run(t, nullptr, 0)) << t;
  }
}

TEST(FuzzHarness, ConsoleOnlyInputsBecomeScripts) {
  // 0x07: sleep; then the world's step (0x0c..) and an open (0x00).
  const std::uint8_t in[] = {0x07, 0x01, 0x05, 0x00, 0x00, 0x00, 0x01};
  std::string why;
  const auto s = fuzz::script("relay", in, sizeof in, &why);
  ASSERT_TRUE(s) << why;
  EXPECT_NE(s->find("insmod FPGA_Tavrel_relay\n"), std::string::npos) << *s;
  EXPECT_NE(s->find("sleep 250us\n"), std::string::npos) << *s;
  EXPECT_NE(s->find("open /dev/FPGA_Tavrel19 rw\n"), std::string::npos) << *s;
  EXPECT_NE(s->find("rmmod FPGA_Tavrel_relay\n"), std::string::npos) << *s;
  // A call of another process: not a console script.
  const std::uint8_t direct[] = {0x1f, 0x00, 0x00, 0x00};
  EXPECT_FALSE(fuzz::script("relay", direct, sizeof direct, &why));
}

}  // namespace
