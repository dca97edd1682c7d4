// The front panel of the real-time shell: the board as a picture in a
// browser (LEDs, relays, reset key, Ethernet link and counters, IR ports,
// the board clock, the kernel log, a terminal for each serial line's far
// end, waveforms), live over a WebSocket from the twin's own state.
//
// Server: civetweb (HTTP and WebSocket in one small embeddable library,
// Debian's libcivetweb-dev). Its worker threads never touch the board: a
// browser's actions are queued and carried out by the board's thread in
// pump(), which also sends every browser the board's state when it changed
// (at most every 50 ms of wall time).
//
// Safe by default: bound to loopback unless an address is given; a random
// token in the URL that every request must carry (the page passes it on,
// and a cookie holds it for the page's own files), a Host header naming
// the panel's own address (no DNS rebinding), and for the WebSocket an
// Origin that is the panel's own, so a page of another origin can neither
// read nor drive the board.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace board {
class Session;

struct PanelOptions {
  std::string addr = "127.0.0.1";  // where to listen; loopback by default
  unsigned port = 0;               // 0: any free port
  std::string token;               // empty: a fresh random one
};

// "[ADDR:]PORT" of --panel; false for anything else.
bool parse_panel_address(const std::string& s, PanelOptions* o);

class Panel {
 public:
  explicit Panel(Session& s, PanelOptions o = {});
  ~Panel();
  Panel(const Panel&) = delete;

  // Starts listening; false with *err when the address cannot be bound.
  bool start(std::string* err);
  // The page's address, token included.
  std::string url() const;
  // Readable when a browser queued an action (for the board loop's poll).
  int wake_fd() const;
  // Board thread: carries out the queued actions and sends the state when
  // it changed.
  void pump();
  // Board thread: a byte the far end of serial line `port` received (what
  // the port transmitted), for that line's terminal.
  void serial_byte(unsigned port, std::uint8_t byte);
  // Board thread: a new board (a restart) is up.
  void board_changed();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace board
