// tavrel-fuzz-script TARGET FILE: what one input of a module's fuzz target
// amounts to as a console script for `tavrel-sim --bare run`, with the
// oracle's finding as its first line; or why it cannot be said that way (the
// input then stays a replayed regression input, fuzz/regressions/TARGET/).
#include "fuzz/harness.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tavrel-fuzz-script TARGET FILE\ntargets:";
    for (const auto& t : fuzz::targets())
      if (fuzz::is_module_target(t)) std::cerr << " " << t;
    std::cerr << "\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::perror(argv[2]);
    return 2;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string why;
  const auto text = fuzz::script(argv[1], reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &why);
  if (!text) {
    std::cerr << "tavrel-fuzz-script: " << argv[1] << ": " << why << "\n";
    return 1;
  }
  std::cout << *text;
  return 0;
}
