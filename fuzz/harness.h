// Fuzzing harness: decodes an input into a typed sequence of a kernel
// module's operations and the outside world's events, runs it on a bare
// board with the module loaded, and checks the oracle (every kernel report,
// and properties the drivers must keep). The same code reads the inputs of
// the parser targets (IR code formats, captures, the console's words, the
// command line, the bridge's requests).
//
// Built into the libFuzzer targets (fuzz/target.cpp) and into the normal
// build, where fuzz_replay_test runs every kept input (fuzz/corpus,
// fuzz/regressions) through it, and tavrel-fuzz-script turns a module
// target's input into the console script it amounts to.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fuzz {

// What the oracle found: empty when the input ran clean.
struct Finding {
  std::string what;  // the report or the broken property, one paragraph
  explicit operator bool() const { return !what.empty(); }
};

// The targets, by name: one per kernel module, then the parsers.
const std::vector<std::string>& targets();
bool is_module_target(const std::string& target);

// Runs one input of a target; the board and everything else it made are
// gone again when it returns.
Finding run(const std::string& target, const std::uint8_t* data, std::size_t size);

// The console script a module target's input amounts to (one command a
// line, for `tavrel-sim --bare run`), or nullopt with the reason when a step
// cannot be said in console commands (calls of other processes in flight).
std::optional<std::string> script(const std::string& target, const std::uint8_t* data, std::size_t size,
                                  std::string* why_not);

}  // namespace fuzz
