// The console's command groups, one file each (see CommandGroup in
// cli/console.h). The console adds the first six itself; the session adds
// the board programs' commands.
#pragma once
#include "cli/console.h"

#include <memory>

namespace board {

class Session;

// help, echo, time, sleep, exit, quit (console_commands.cpp)
std::unique_ptr<CommandGroup> console_commands();
// What `help NAME` prints of a command (console_commands.cpp).
std::string command_help(const Command& cmd);
// insmod, rmmod, lsmod, dmesg, ls, devices, device, bind, unbind, reg,
// trace, fail (kernel_commands.cpp)
std::unique_ptr<CommandGroup> kernel_commands();
// open, close, read, write, ioctl, poll: the console process's system
// calls (syscall_commands.cpp)
std::unique_ptr<CommandGroup> syscall_commands();
// serial, key, wave, relay, leds: the board's outside world
// (world_commands.cpp)
std::unique_ptr<CommandGroup> world_commands();
// ir: the remote and the IR output ports' instruments (ir_commands.cpp)
std::unique_ptr<CommandGroup> ir_commands();
// ifconfig, ip, net, suspend, resume: the Ethernet side (net_commands.cpp)
std::unique_ptr<CommandGroup> net_commands();
// logread, exec, spawn, ps, kill, output: the board's programs through the
// session's device bridge (program_commands.cpp)
std::unique_ptr<CommandGroup> program_commands(Session& s);
// lan: host programs in the LAN namespace of the board's network (--net)
// (lan_commands.cpp)
std::unique_ptr<CommandGroup> lan_commands(Session& s);

}  // namespace board
