// Console commands of the board's Ethernet: the interface (ifconfig, ip
// maddr), the link partner and its frames, pcap capture and replay, and
// suspend/resume of platform devices.
#pragma once

namespace board {
class Console;
void add_net_commands(Console& c);
}  // namespace board
