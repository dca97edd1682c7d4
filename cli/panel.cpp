// The real-time shell's front panel (see panel.h).
#include "cli/panel.h"

#include "cli/panel_assets.h"
#include "cli/session.h"
#include "util/token.h"
#include "hw/fpga/relay.h"
#include "hw/fpga/uart.h"
#include "hw/s3c6410/gpio.h"
#include "world/ir/formats.h"
#include "world/ir/protocol.h"
#include "world/ir_observer.h"
#include "world/ir_remote.h"
#include "world/key.h"
#include "world/link.h"
#include "world/serial.h"
#include "world/vcd.h"

#include <kernel/net.h>
#include <twin/time.h>
#include <linux/if.h>
#include <linux/netdevice.h>

#include <civetweb.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace board {

namespace {

using json = nlohmann::json;

// xterm.js as Debian installs it. Debian 12's libjs-xterm holds only a
// stub bundle that requires modules it does not ship; node-xterm (the same
// release) holds the modules themselves, which the panel serves as one
// script, bundled on the fly from the installed files. Nothing of xterm.js
// is kept in the tree.
constexpr const char* XTERM_BROWSER_DIR = "/usr/share/javascript/xterm";
constexpr const char* XTERM_MODULE_DIR = "/usr/share/nodejs/xterm/lib";

// nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "a/b" + "../c/d" -> "a/c/d" (module ids without ".js").
std::string resolve_module(const std::string& from, const std::string& dep) {
  // resolve_module("public/Terminal", "../common/X") splits to [public, Terminal], drops Terminal,
  // lets ".." drop public, then adds common and X, which gives "common/X".
  std::vector<std::string> parts;
  std::stringstream dir(from);
  for (std::string p; std::getline(dir, p, '/');) parts.push_back(p);
  if (!parts.empty()) parts.pop_back();  // the requiring module's own name
  std::stringstream rel(dep);
  for (std::string p; std::getline(rel, p, '/');) {
    if (p == "..") {
      // A ".." with nothing left to drop is ignored, so an id cannot climb above XTERM_MODULE_DIR.
      if (!parts.empty()) parts.pop_back();
    } else if (p != "." && !p.empty()) {
      parts.push_back(p);
    }
  }
  std::string id;
  for (const auto& p : parts) id += (id.empty() ? "" : "/") + p;
  // "a/b.js" and "a/b" must end up as the same id, since ids are the keys of modules and
  // xterm_bundle adds ".js" itself when it reads the file.
  if (id.size() > 3 && id.compare(id.size() - 3, 3, ".js") == 0) id.resize(id.size() - 3);
  return id;
}

// The CommonJS modules of xterm.js from public/Terminal on, as one script
// that defines window.Terminal. Only relative requires are followed (the
// library has no others outside its tests).
std::optional<std::string> xterm_bundle() {
  // Built on the first request and kept for the life of the process, a failure included: after
  // installing the package the shell has to be started again. The initialisation of a local static
  // is serialised by the language, so several civetweb threads may ask at once.
  static const std::optional<std::string> bundle = []() -> std::optional<std::string> {
    std::map<std::string, std::string> modules;  // id -> source
    std::vector<std::string> todo = {"public/Terminal"};
    std::string defs;
    while (!todo.empty() && modules.size() < 512) {
      const std::string id = todo.back();
      todo.pop_back();
      // A module required from several places, or in a cycle, is queued more than once; this check
      // makes the walk end.
      if (modules.count(id)) continue;
      auto src = read_whole(std::string(XTERM_MODULE_DIR) + "/" + id + ".js");
      if (!src) return std::nullopt;
      modules[id] = *src;
      std::string table;
      static const std::regex req(R"re(require\("(\.\.?/[^"]+)"\))re");
      for (std::sregex_iterator it(src->begin(), src->end(), req), end; it != end; ++it) {
        const std::string dep = (*it)[1];
        const std::string target = resolve_module(id, dep);
        // The table maps the literal text of each require to its resolved id, so the loader in the
        // browser needs no path handling: it looks up d[1][dep].
        table += "\"" + dep + "\":\"" + target + "\",";
        todo.push_back(target);
      }
      // The source map comment would send the browser after files it cannot get.
      std::string body = *src;
      // Everything from the last such comment to the end of the source is cut.
      const auto map = body.rfind("//# sourceMappingURL=");
      if (map != std::string::npos) body.resize(map);
      defs += "defs[\"" + id + "\"]=[function(exports,require,module){\n" + body + "\n},{" + table + "}];\n";
    }
    // The loader puts a module's entry into cache before running its function. Modules that
    // require each other in a cycle then get the partly filled exports instead of recursing
    // without end.
    return "(function(){\"use strict\";var defs={},cache={};\n" + defs +
           "function load(id){if(cache[id])return cache[id].exports;var d=defs[id];if(!d)throw new Error('xterm module "
           "'+id);"
           "var m={exports:{}};cache[id]=m;d[0].call(m.exports,m.exports,function(dep){return load(d[1][dep]);},m);"
           "return m.exports;}\nwindow.Terminal=load(\"public/Terminal\").Terminal;})();\n";
  }();
  return bundle;
}
// The reset key's long press: the detector's 35 periods of 200 ms after
// the first, as the reset watch daemon sees it (about 7.2 s).
constexpr std::int64_t KEY_LONG_NS = 7'200'000'000;
constexpr std::size_t LOG_KEEP = 500;               // kernel log lines a new browser gets
// serial_byte also uses this as the limit for bytes that wait for the next push.
constexpr std::size_t SERIAL_KEEP = 16384;          // bytes of each line a new browser gets
constexpr std::int64_t PUSH_EVERY_NS = 50'000'000;  // wall time between state messages

// Compares in time independent of where the strings differ.
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  // d gathers the differing bits of all positions and there is no early exit from the loop; it
  // stays 0 only if every byte matches.
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

std::string parity_letter(hw::fpga::Parity p) {
  switch (p) {
    case hw::fpga::Parity::None: return "N";
    case hw::fpga::Parity::Odd: return "O";
    case hw::fpga::Parity::Even: return "E";
    default: return "?";
  }
}

}  // namespace

// Takes "8080", which keeps the address already in *o, or "localhost:8080". ":8080" is refused. *o
// is written only after all checks have passed, so a false return leaves it as it was. Port 0 is
// accepted; start() then asks civetweb which port it got.
bool parse_panel_address(const std::string& s, PanelOptions* o) {
  std::string addr = o->addr, port = s;
  const auto colon = s.rfind(':');
  if (colon != std::string::npos) {
    addr = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (addr.empty()) return false;
  }
  // At most five digits, so stoul can neither throw nor overflow; 99999 gets this far and is
  // refused by the range check below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long p = std::stoul(port);
  if (p > 65535) return false;
  // The split is at the last colon, so an address that itself holds colons fails here.
  if (addr.find_first_not_of("0123456789.abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") != std::string::npos)
    return false;
  o->addr = addr;
  o->port = static_cast<unsigned>(p);
  return true;
}

// Three sides meet here. civetweb's threads run http and the ws_ methods, the board thread runs
// pump, act and snapshot, and the sender thread runs send_loop. A browser's message goes through
// actions to act; the board's state goes through snapshot and outbox to the browsers. Only the
// board thread touches the board, so handlers queue work instead of doing it.
struct Panel::Impl {
  Session& s;
  PanelOptions o;
  // Stays null until mg_start succeeds; the destructor takes null to mean that there is neither a
  // server nor a sender to stop.
  mg_context* ctx = nullptr;
  // The port really listened on, which differs from o.port when that is 0. The Host and Origin
  // checks and url() use this one.
  unsigned port = 0;
  // A pipe: ws_data writes to [1], and [0] is what wake_fd() hands out to wait on.
  int wake[2] = {-1, -1};

  // Shared with civetweb's threads and the sender.
  std::mutex m;
  std::deque<json> actions;  // from browsers, for the board thread
  // Lets pump see without taking m that there is nothing to do.
  std::atomic<bool> have_actions{false};
  std::set<mg_connection*> clients;   // open WebSockets
  // A subset of clients: ws_ready adds to both, and the sender empties this one once the history
  // is out.
  std::set<mg_connection*> fresh;     // opened, not sent their history yet
  std::string state;                  // the last state message
  std::deque<std::string> log;        // the kernel log's last lines
  std::array<std::string, 8> serial;  // what each line's far end received last
  std::deque<std::string> outbox;     // messages for every browser
  std::string wave_path;              // the recording /wave.vcd serves
  std::condition_variable cv;
  bool stopping = false;
  std::thread sender;

  // Board thread only.
  std::size_t log_seen = 0;
  // Filled by serial_byte, then moved by pump into serial and a message.
  std::array<std::string, 8> serial_new;
  std::int64_t last_push = 0;
  std::string last_state;
  std::int64_t key_since = -1;  // board time the key went down
  std::array<std::deque<std::string>, 8> ir_codes;
  std::array<std::uint64_t, 8> ir_seen_count{};

  Impl(Session& s_, PanelOptions o_) : s(s_), o(std::move(o_)) {
    // Still empty if no random token could be made; start() refuses to run in that case.
    if (o.token.empty()) o.token = util::random_hex_token();
  }

  // ---- checks ----
  bool host_ok(const mg_connection* c) const {
    // The header has to be one of the three names with the port, such as "localhost:8080". A
    // request that reaches this port under another host name, or without the header, is refused.
    const char* host = mg_get_header(c, "Host");
    if (!host) return false;
    const std::string p = ":" + std::to_string(port);
    for (const std::string& name : {o.addr, std::string("localhost"), std::string("127.0.0.1")})
      if (host == name + p) return true;
    return false;
  }
  bool origin_ok(const mg_connection* c) const {
    const char* origin = mg_get_header(c, "Origin");
    if (!origin) return false;
    const std::string p = ":" + std::to_string(port);
    for (const std::string& name : {o.addr, std::string("localhost"), std::string("127.0.0.1")})
      if (origin == "http://" + name + p) return true;
    return false;
  }
  bool token_ok(const mg_connection* c) const {
    const mg_request_info* ri = mg_get_request_info(c);
    char buf[128];
    // The token comes in the query on the first visit, from the printed address. The index page
    // then sets it as a cookie, which covers the scripts, the styles and the WebSocket. A value
    // too long for buf gives a negative result and so counts as no token.
    if (ri->query_string && mg_get_var(ri->query_string, std::strlen(ri->query_string), "token", buf, sizeof buf) > 0 &&
        same_secret(buf, o.token))
      return true;
    const char* cookie = mg_get_header(c, "Cookie");
    return cookie && mg_get_cookie(cookie, "tavrel_panel", buf, sizeof buf) > 0 && same_secret(buf, o.token);
  }

  // ---- HTTP ----
  static void reply(mg_connection* c, int status, const char* type, const std::string& body,
                    const std::string& extra = {}) {
    // extra has to be whole header lines, each with its own \r\n, since it is put directly before
    // the Connection line. The body is written separately by length, as it may hold NUL bytes.
    mg_printf(c,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n%sConnection: close\r\n\r\n",
              status,
              status == 200   ? "OK"
              : status == 403 ? "Forbidden"
                              : "Not Found",
              type, body.size(), extra.c_str());
    mg_write(c, body.data(), body.size());
  }

  // Returns the status it sent; to civetweb any non-zero value means that the request has been
  // handled.
  int http(mg_connection* c) {
    const mg_request_info* ri = mg_get_request_info(c);
    if (!host_ok(c) || !token_ok(c)) {
      reply(c, 403, "text/plain", "forbidden: this board's panel needs the address the shell printed\n");
      return 403;
    }
    const std::string uri = ri->local_uri ? ri->local_uri : "/";
    if (std::strcmp(ri->request_method, "GET") != 0) {
      reply(c, 403, "text/plain", "forbidden\n");
      return 403;
    }
    // Page scripts cannot read an HttpOnly cookie, and with SameSite=Strict the browser leaves it
    // out of requests that other sites start.
    const std::string cookie = "Set-Cookie: tavrel_panel=" + o.token + "; Path=/; HttpOnly; SameSite=Strict\r\n";
    if (uri == "/" || uri == "/index.html") {
      reply(c, 200, "text/html; charset=utf-8", panel_assets::index_html, cookie);
      return 200;
    }
    if (uri == "/panel.js") {
      reply(c, 200, "text/javascript", panel_assets::panel_js);
      return 200;
    }
    if (uri == "/panel.css") {
      reply(c, 200, "text/css", panel_assets::panel_css);
      return 200;
    }
    if (uri == "/xterm/xterm.js") {
      auto js = xterm_bundle();
      if (!js) {
        reply(c, 404, "text/plain", "xterm.js is not installed (Debian: apt-get install node-xterm libjs-xterm)\n");
        return 404;
      }
      reply(c, 200, "text/javascript", *js);
      return 200;
    }
    if (uri == "/xterm/xterm.css") {
      auto css = read_whole(std::string(XTERM_BROWSER_DIR) + "/xterm.css");
      if (!css) css = read_whole(std::string(XTERM_MODULE_DIR) + "/xterm.css");
      if (!css) {
        reply(c, 404, "text/plain", "xterm.css is not installed (Debian: apt-get install libjs-xterm)\n");
        return 404;
      }
      reply(c, 200, "text/css", *css);
      return 200;
    }
    if (uri == "/wave.vcd") {
      std::string path;
      {
        // snapshot rewrites wave_path on the board thread, so it is copied under the lock. The
        // file is read after the lock is released, so that a long recording does not hold up the
        // board or the sender.
        std::lock_guard<std::mutex> l(m);
        path = wave_path;
      }
      std::ifstream in(path, std::ios::binary);
      if (path.empty() || !in) {
        reply(c, 404, "text/plain", "no recording\n");
        return 404;
      }
      std::stringstream ss;
      ss << in.rdbuf();
      reply(c, 200, "text/plain", ss.str());
      return 200;
    }
    reply(c, 404, "text/plain", "not found\n");
    return 404;
  }

  // ---- WebSocket ----
  int ws_connect(const mg_connection* c) {
    // Refused before the upgrade: another page's script cannot open it.
    return host_ok(c) && origin_ok(c) && token_ok(c) ? 0 : 1;
  }
  void ws_ready(mg_connection* c) {
    std::lock_guard<std::mutex> l(m);
    clients.insert(c);
    fresh.insert(c);
    cv.notify_all();
  }
  int ws_data(mg_connection* c, int flags, const char* data, std::size_t len) {
    // The low four bits are the opcode and the top bit marks the final frame: 0x81 & 0xf is 1,
    // text.
    const int op = flags & 0xf;
    // Returning 0 makes civetweb close the connection, 1 keeps it open.
    if (op == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    if (op != MG_WEBSOCKET_OPCODE_TEXT) return 1;
    if (len > 256 * 1024) return 0;
    // With exceptions off, text that does not parse gives a discarded value, which is not an
    // object, so it is ignored and the connection stays open.
    json a = json::parse(std::string(data, len), nullptr, false);
    if (!a.is_object()) return 1;
    {
      std::lock_guard<std::mutex> l(m);
      if (actions.size() < 1024) actions.push_back(std::move(a));
    }
    // Set after the push, while pump clears it before it takes the queue. An action that arrives
    // in between is either taken in that round or leaves the flag set for the next one.
    have_actions = true;
    // The byte written is the terminating NUL of "". The pipe does not block: if it is full the
    // write fails, which does no harm, as the bytes already in it wake the reader.
    if (::write(wake[1], "", 1) < 0) {
    }
    return 1;
  }
  void ws_close(const mg_connection* c) {
    std::lock_guard<std::mutex> l(m);
    // The pointer serves only as a key here, hence the const_cast.
    clients.erase(const_cast<mg_connection*>(c));
    fresh.erase(const_cast<mg_connection*>(c));
  }

  // The sender: history to new browsers, then every message to all.
  void send_loop() {
    // m is held during the writes too and released only inside cv.wait. ws_close therefore cannot
    // take a connection out of the sets while they are being walked; whoever else needs m waits
    // until the writes are done.
    std::unique_lock<std::mutex> l(m);
    while (!stopping) {
      cv.wait(l, [&] { return stopping || !outbox.empty() || !fresh.empty(); });
      for (mg_connection* c : fresh) {
        json h = {{"type", "history"}};
        h["log"] = json::array();
        for (const auto& line : log) h["log"].push_back(line);
        h["serial"] = json::array();
        for (const auto& t : serial) h["serial"].push_back(bytes_json(t));
        // dump() throws on text that is not valid UTF-8 by default; log lines may hold any bytes,
        // so bad ones are replaced.
        const std::string text = h.dump(-1, ' ', false, json::error_handler_t::replace);
        mg_websocket_write(c, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
        // Empty until pump has built its first state; the browser then gets that one through
        // outbox.
        if (!state.empty()) mg_websocket_write(c, MG_WEBSOCKET_OPCODE_TEXT, state.data(), state.size());
      }
      fresh.clear();
      while (!outbox.empty()) {
        const std::string msg = std::move(outbox.front());
        outbox.pop_front();
        for (mg_connection* c : clients) mg_websocket_write(c, MG_WEBSOCKET_OPCODE_TEXT, msg.data(), msg.size());
      }
    }
  }

  // Bytes go out as numbers because a serial line may carry what is not valid UTF-8: "A" followed
  // by 0xff becomes [65,255].
  static json bytes_json(const std::string& b) {
    json a = json::array();
    for (unsigned char x : b) a.push_back(x);
    return a;
  }

  // ---- the board's state (board thread) ----
  json snapshot() {
    // Not a pure read: it also updates key_since and wave_path and collects from the IR observers.
    // Call it without holding m, which it locks itself near the end.
    Board& b = s.board();
    const twin::ns_t now = b.now();
    json j = {{"type", "state"}, {"t", now}, {"restarts", s.restarts()}};
    auto& gpio = b.gpio();
    json leds = json::array();
    for (unsigned pin = 9; pin <= 11; ++pin) leds.push_back(gpio.pad_level(hw::s3c6410::Port::N, pin) ? 1 : 0);
    j["leds"] = leds;
    json rel = json::array();
    for (unsigned n = 0; n < 8; ++n) rel.push_back(b.relay().output(n) ? 1 : 0);
    j["relay"] = {{"state", b.relay().state()}, {"outputs", rel}};
    const bool pressed = b.key().pressed();
    // The hold is timed from the first snapshot that finds the key down: seen at 5 s of board
    // time, a snapshot at 7 s reports 2 s in held_ns.
    if (pressed && key_since < 0) key_since = now;
    if (!pressed) key_since = -1;
    j["key"] = {{"pressed", pressed}, {"held_ns", pressed ? now - key_since : 0}, {"long_ns", KEY_LONG_NS}};
    json eth = {{"present", false}};
    if (const net_device* dev = kernel::netdev_by_name("eth0")) {
      eth = {{"present", true},
             {"up", (dev->flags & IFF_UP) != 0},
             {"promisc", (dev->flags & IFF_PROMISC) != 0},
             {"rx_packets", dev->stats.rx_packets},
             {"tx_packets", dev->stats.tx_packets},
             {"rx_bytes", dev->stats.rx_bytes},
             {"tx_bytes", dev->stats.tx_bytes},
             {"rx_errors", dev->stats.rx_errors},
             {"tx_errors", dev->stats.tx_errors},
             {"rx_dropped", dev->stats.rx_dropped}};
    }
    // Added outside the branch above, so the link is reported even when there is no eth0 device.
    eth["link"] = b.link().link_up();
    j["eth"] = eth;
    json serial_j = json::array();
    for (unsigned n = 0; n < 8; ++n) {
      const auto& f = b.uart(n).line_format();
      std::string settings = "not configured";
      if (f) {
        // The bit time is bit_num/bit_den ns.
        const double baud = 1e9 * static_cast<double>(f->bit_den) / static_cast<double>(f->bit_num);
        char buf[64];
        // Gives text such as "9600 8N1". stop_halves counts half stop bits: 2 is one, 3 is one and
        // a half, and other values are shown as 2.
        std::snprintf(buf, sizeof buf, "%.0f %u%s%s", baud, unsigned(f->data_bits), parity_letter(f->parity).c_str(),
                      f->stop_halves == 2   ? "1"
                      : f->stop_halves == 3 ? "1.5"
                                            : "2");
        settings = buf;
      }
      serial_j.push_back({{"port", n}, {"settings", settings}});
    }
    j["serial"] = serial_j;
    json ir = json::array();
    // All ports are collected before ir_codes is read below, so that codes reported through
    // observe_ir's callback during collect() are part of this same state. Observer ports count
    // from 1, the arrays here from 0.
    for (unsigned p = 0; p < 8; ++p) b.ir_observers().port(p + 1).collect();
    for (unsigned p = 0; p < 8; ++p) {
      json codes = json::array();
      for (const auto& c : ir_codes[p]) codes.push_back(c);
      ir.push_back({{"port", p + 1}, {"codes", codes}, {"bursts", b.ir_observers().port(p + 1).bursts_seen()}});
    }
    j["ir"] = {{"ports", ir}, {"remote_busy", b.ir_remote().playing()}};
    auto& w = b.waves();
    j["wave"] = {{"recording", w.recording()}, {"path", w.path()}, {"signals", w.recorded_signals()}};
    {
      // http reads wave_path on civetweb's threads, unlike the rest of what is gathered here.
      std::lock_guard<std::mutex> l(m);
      wave_path = w.path();
    }
    return j;
  }

  void observe_ir() {
    // The callbacks belong to the observers of the current board, so this has to run again for
    // each new one; board_changed does that.
    Board& b = s.board();
    for (unsigned p = 0; p < 8; ++p) {
      world::IrObserver& obs = b.ir_observers().port(p + 1);
      obs.on_code([this, p](const world::IrObserver::SeenCode& c) {
        std::string text = c.message ? world::ir::to_string(*c.message) : "undecoded: " + c.why;
        ir_codes[p].push_back(text);
        // The last eight codes per port are kept.
        if (ir_codes[p].size() > 8) ir_codes[p].pop_front();
      });
    }
  }

  void act(const json& a) {
    // Runs on the board thread, called from pump. An unknown action, or an unknown word for the
    // key, does nothing.
    Board& b = s.board();
    const std::string kind = a.value("action", "");
    if (kind == "key") {
      const std::string what = a.value("do", "");
      if (what == "press") b.key().press();
      else if (what == "release") b.key().release();
    } else if (kind == "serial") {
      // A missing port becomes 99 and fails the range check with the other bad ones.
      const unsigned n = a.value("port", 99u);
      if (n >= 8 || !a.contains("data") || !a["data"].is_array()) return;
      std::vector<std::uint8_t> bytes;
      // Entries that are not unsigned integers are skipped, and those past the first 4096 bytes
      // are dropped. A number above 255 keeps its low eight bits: 321 is sent as 65.
      for (const auto& x : a["data"])
        if (x.is_number_unsigned() && bytes.size() < 4096)
          bytes.push_back(static_cast<std::uint8_t>(x.get<unsigned>()));
      // A line that has a partner takes no input from the panel.
      if (!b.serial().partner(n)) b.serial().peer(n).post_send(std::move(bytes));
    } else if (kind == "ir") {
      namespace ir = world::ir;
      const std::string proto = a.value("protocol", "");
      if (proto == "file") {
        const std::string text = a.value("text", "");
        auto code = ir::read_any(text, a.value("name", ""));
        if (code) b.ir_remote().play(*code);
        return;
      }
      auto p = ir::protocol_from_name(proto);
      if (!p) return;
      ir::Message msg;
      msg.protocol = *p;
      const ir::FieldLimits lim = ir::limits(*p);
      // Values too large are clamped, not refused: where max_address is 255, an address of 300 is
      // sent as 255.
      msg.address = std::min<std::uint32_t>(a.value("address", 0u), lim.max_address);
      msg.command = std::min<std::uint32_t>(a.value("command", 0u), lim.max_command);
      auto code = ir::encode(msg);
      if (code) b.ir_remote().play(*code);
    }
  }

  void pump() {
    if (have_actions.exchange(false)) {
      char drain[256];
      // Reads until the pipe is empty. Bytes left in it would keep wake_fd() readable and wake the
      // waiting loop again for nothing.
      while (::read(wake[0], drain, sizeof drain) > 0) {
      }
      std::deque<json> todo;
      {
        std::lock_guard<std::mutex> l(m);
        // The whole queue is taken at once so that act runs without m, and browsers can go on
        // queueing meanwhile.
        todo.swap(actions);
      }
      for (const auto& a : todo) act(a);
    }
    const std::int64_t w = twin::wall_now_ns();
    // Actions were handled above on every call; the limit applies to building and sending state,
    // at most 20 times a second.
    if (w - last_push < PUSH_EVERY_NS) return;
    {
      // Nobody watching: nothing is built (what comes meanwhile is sent
      // with the first state a browser gets).
      std::lock_guard<std::mutex> l(m);
      // Returns before last_push is set, so the first browser to connect need not wait out another
      // interval.
      if (clients.empty()) return;
    }
    last_push = w;
    // New kernel log lines.
    const auto& lines = s.board().kernel().log().lines();
    // Fewer lines than already seen means that the log was started anew, so it is read from its
    // first line.
    if (log_seen > lines.size()) log_seen = 0;
    json newlog = json::array();
    for (; log_seen < lines.size(); ++log_seen) {
      char ts[32];
      // Seconds and microseconds: t = 12345678901 ns gives "[   12.345678] ".
      std::snprintf(ts, sizeof ts, "[%5lld.%06lld] ", static_cast<long long>(lines[log_seen].t / 1'000'000'000),
                    static_cast<long long>(lines[log_seen].t / 1000 % 1'000'000));
      newlog.push_back(ts + lines[log_seen].text);
    }
    json j = snapshot();
    const std::string st = j.dump(-1, ' ', false, json::error_handler_t::replace);
    bool any_serial = false;
    for (const auto& x : serial_new) any_serial |= !x.empty();
    // The state holds the board time, so it can equal the last one only while the clock stands;
    // then nothing is sent unless there are log lines or serial bytes.
    if (st == last_state && newlog.empty() && !any_serial) return;
    last_state = st;
    // Taken only now: snapshot above locks m itself, and locking it twice in one thread would
    // deadlock.
    std::lock_guard<std::mutex> l(m);
    state = st;
    outbox.push_back(st);
    if (!newlog.empty()) {
      for (const auto& line : newlog) {
        // The browsers connected now get all new lines in one message; log is the trimmed copy for
        // later ones.
        log.push_back(line.get<std::string>());
        if (log.size() > LOG_KEEP) log.pop_front();
      }
      outbox.push_back(json{{"type", "log"}, {"lines", newlog}}.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    for (unsigned n = 0; n < 8; ++n) {
      if (serial_new[n].empty()) continue;
      serial[n] += serial_new[n];
      // Drops the oldest bytes: 16000 kept plus 1000 new makes 17000, so the first 616 go.
      if (serial[n].size() > SERIAL_KEEP) serial[n].erase(0, serial[n].size() - SERIAL_KEEP);
      outbox.push_back(json{{"type", "serial"}, {"port", n}, {"data", bytes_json(serial_new[n])}}.dump());
      serial_new[n].clear();
    }
    // If the sender falls behind, the oldest messages are dropped: of 300 waiting, 44 go and the
    // newest 256 stay.
    if (outbox.size() > 256) outbox.erase(outbox.begin(), outbox.begin() + static_cast<long>(outbox.size() - 256));
    cv.notify_all();
  }
};

namespace {
// civetweb takes plain functions; cb is the Impl pointer that start() passed when it registered
// them.
int on_http(mg_connection* c, void* cb) { return static_cast<Panel::Impl*>(cb)->http(c); }
int on_ws_connect(const mg_connection* c, void* cb) { return static_cast<Panel::Impl*>(cb)->ws_connect(c); }
void on_ws_ready(mg_connection* c, void* cb) { static_cast<Panel::Impl*>(cb)->ws_ready(c); }
int on_ws_data(mg_connection* c, int flags, char* data, std::size_t len, void* cb) {
  return static_cast<Panel::Impl*>(cb)->ws_data(c, flags, data, len);
}
void on_ws_close(const mg_connection* c, void* cb) { static_cast<Panel::Impl*>(cb)->ws_close(c); }
}  // namespace

Panel::Panel(Session& s, PanelOptions o) : impl_(std::make_unique<Impl>(s, std::move(o))) {}

Panel::~Panel() {
  if (impl_->ctx) {
    {
      std::lock_guard<std::mutex> l(impl_->m);
      // Changed under m so that the sender cannot miss it between testing its condition and going
      // to sleep.
      impl_->stopping = true;
    }
    impl_->cv.notify_all();
    // The sender is joined before mg_stop, since it writes to connections that mg_stop frees. It
    // is not joinable if start() failed after the server was up.
    if (impl_->sender.joinable()) impl_->sender.join();
    mg_stop(impl_->ctx);
  }
  // Closed last: until mg_stop returns, a civetweb thread may still write to wake[1].
  for (int fd : impl_->wake)
    if (fd >= 0) ::close(fd);
}

// On false, *err says why, and whatever was already opened is left to the destructor.
bool Panel::start(std::string* err) {
  Impl& I = *impl_;
  if (I.o.token.empty()) {
    *err = "panel: the kernel gave no random token";
    return false;
  }
  // Neither end may block: pump reads until nothing is left, and ws_data must not hang on a full
  // pipe.
  if (pipe2(I.wake, O_CLOEXEC | O_NONBLOCK) < 0) {
    *err = std::string("panel: ") + std::strerror(errno);
    return false;
  }
  mg_init_library(0);
  const std::string listen = I.o.addr + ":" + std::to_string(I.o.port);
  // An open WebSocket occupies one of civetweb's worker threads for as long as it lasts, so the
  // eight threads bound open panels and running requests together.
  const char* options[] = {"listening_ports", listen.c_str(), "num_threads", "8", "enable_keep_alive", "no", nullptr};
  mg_callbacks cb{};
  I.ctx = mg_start(&cb, &I, options);
  if (!I.ctx) {
    *err = "panel: cannot listen on " + listen;
    return false;
  }
  mg_server_port ports[4];
  const int n = mg_get_server_ports(I.ctx, 4, ports);
  if (n < 1) {
    *err = "panel: no listening port";
    return false;
  }
  // Set before the handlers are registered, because host_ok and origin_ok compare against it.
  I.port = static_cast<unsigned>(ports[0].port);
  // "/" matches every path, so http picks the page itself and answers 404 for the rest.
  mg_set_request_handler(I.ctx, "/", on_http, &I);
  mg_set_websocket_handler(I.ctx, "/ws", on_ws_connect, on_ws_ready, on_ws_data, on_ws_close, &I);
  I.sender = std::thread([&I] { I.send_loop(); });
  I.observe_ir();
  return true;
}

// Useful only after start() has succeeded, as the port is 0 before that.
std::string Panel::url() const {
  return "http://" + impl_->o.addr + ":" + std::to_string(impl_->port) + "/?token=" + impl_->o.token;
}

// Readable when a browser has sent an action; the caller then runs pump(), which empties it. It is
// -1 before start().
int Panel::wake_fd() const { return impl_->wake[0]; }

void Panel::pump() { impl_->pump(); }

void Panel::serial_byte(unsigned port, std::uint8_t byte) {
  // Bytes over the limit are dropped until pump has taken the waiting ones, which it does not do
  // while no browser is connected. There is no lock, so call it on the board thread.
  if (port < 8 && impl_->serial_new[port].size() < SERIAL_KEEP)
    impl_->serial_new[port].push_back(static_cast<char>(byte));
}

void Panel::board_changed() {
  // The new board's log is read from its first line and its key is taken as up. The log and serial
  // history for new browsers is kept, so it spans the change.
  impl_->log_seen = 0;
  impl_->key_since = -1;
  for (auto& c : impl_->ir_codes) c.clear();
  impl_->observe_ir();
  // Makes the next state count as changed, whatever it holds.
  impl_->last_state.clear();
}

}  // namespace board
