// tavrel-sim's command line: its options and commands (CLI11), bound to
// one record. main() parses argv with it; the command-line fuzz target
// reads any argument vector with it.
#pragma once
#include "cli/sweep.h"

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace board::cmdline {

// The usage lines a bad command line is answered with.
extern const char* const kUsage;

struct CommandLine {
  std::string seed = "1";
  bool bare = false, bus_cost = false, chaos = false, keep_root = false, unconfined = false, quiet = false;
  std::string mac;
  std::string root;
  long long grace_ms = 20;
  // run
  std::string file;
  std::string inline_cmds;
  bool json = false;
  std::string end_mark;
  // attach
  std::string dir, board;
  std::vector<std::string> program;
  // shell
  std::string name;
  std::string panel;  // shell --panel [ADDR:]PORT
  // help
  std::string help_topic;
  // the board's network
  bool net = false;
  std::string net_board = "192.168.1.10", net_lan = "192.168.1.1";
  int net_prefix = 24;
};

// Why `root` cannot be a board root, or "" (see command_line.cpp).
std::string root_problem(const std::string& root);

// The parser: every option and command, bound to cl and sweep_cl.
struct Parser {
  Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  CommandLine cl;
  sweep::CommandLine sweep_cl;
  CLI::App app{"Boots a Tavrel board twin and gives its console.", "tavrel-sim"};
  CLI::App* run = nullptr;
  CLI::App* shell = nullptr;
  CLI::App* attach = nullptr;
  CLI::App* lan = nullptr;
  CLI::App* sweep = nullptr;
  CLI::App* list = nullptr;
  CLI::App* help = nullptr;
};

}  // namespace board::cmdline
