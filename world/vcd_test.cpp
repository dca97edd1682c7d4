// The waveform recorder against the GPIO, relay and serial-line models: value
// changes at their exact times, serial bit edges, the file's structure,
// overwrite refusal, the size bound and byte-identical output per seed.
#include "vcd.h"

#include "key.h"
#include "serial.h"

#include <hw/fpga/relay.h>
#include <hw/fpga/uart.h>
#include <hw/s3c6410/gpio.h>
#include <soc/gpio.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>
#include "tests/support/host.h"

namespace world {
namespace {

// A status as the tests read it: whether it succeeded, and its message in
// *err when it did not.
bool ok(const util::Status& s, std::string* err = nullptr) {
  if (!s && err) *err = s.error().message;
  return bool(s);
}

namespace fs = std::filesystem;
using hw::s3c6410::Port;
using twin::us;
using Change = std::pair<twin::ns_t, int>;  // time, new value

using testsupport::slurp;

// A strict reader of the subset of VCD the recorder writes: declarations
// (timescale, scopes, one-bit wires), then timestamps, $dumpvars and value
// changes, comments. Any deviation fails the test.
struct Dump {
  std::string timescale;
  std::vector<std::string> vars;       // scoped names in declaration order
  std::map<std::string, int> initial;  // from $dumpvars
  std::map<std::string, std::vector<Change>> changes;
  twin::ns_t first_time = -1, last_time = -1;
  std::vector<std::string> comments;  // of the body
};

Dump parse_vcd(const std::string& text) {
  Dump d;
  std::istringstream in(text);
  std::vector<std::string> tok;
  for (std::string w; in >> w;) tok.push_back(w);
  std::size_t i = 0;
  auto until_end = [&](std::vector<std::string>* words) {
    for (; i < tok.size() && tok[i] != "$end"; ++i) words->push_back(tok[i]);
    EXPECT_LT(i, tok.size()) << "section without $end";
    ++i;
  };
  std::vector<std::string> scope;
  std::map<std::string, std::string> by_id;
  bool defs_done = false;
  while (i < tok.size() && !defs_done) {
    const std::string kw = tok[i++];
    std::vector<std::string> w;
    if (kw == "$enddefinitions") {
      until_end(&w);
      EXPECT_TRUE(w.empty());
      defs_done = true;
    } else if (kw == "$timescale") {
      until_end(&w);
      for (const auto& x : w) d.timescale += x;
    } else if (kw == "$scope") {
      until_end(&w);
      EXPECT_EQ(w.size(), 2u);
      EXPECT_EQ(w.at(0), "module");
      scope.push_back(w.at(1));
    } else if (kw == "$upscope") {
      until_end(&w);
      EXPECT_FALSE(scope.empty()) << "unbalanced $upscope";
      if (!scope.empty()) scope.pop_back();
    } else if (kw == "$var") {
      until_end(&w);
      EXPECT_EQ(w.size(), 4u);
      if (w.size() != 4) continue;
      EXPECT_EQ(w[0], "wire");
      EXPECT_EQ(w[1], "1");
      std::string name;
      for (const auto& s : scope) name += s + ".";
      name += w[3];
      EXPECT_TRUE(by_id.emplace(w[2], name).second) << "identifier " << w[2] << " declared twice";
      d.vars.push_back(name);
    } else if (kw == "$version" || kw == "$comment" || kw == "$date") {
      until_end(&w);
    } else {
      ADD_FAILURE() << "unexpected declaration " << kw;
      return d;
    }
  }
  EXPECT_TRUE(defs_done) << "no $enddefinitions";
  EXPECT_TRUE(scope.empty()) << "unbalanced $scope";
  bool in_dumpvars = false;
  twin::ns_t t = -1;
  while (i < tok.size()) {
    const std::string w = tok[i++];
    if (w[0] == '#') {
      const twin::ns_t nt = std::stoll(w.substr(1));
      EXPECT_GT(nt, t) << "time does not advance at " << w;
      t = nt;
      if (d.first_time < 0) d.first_time = t;
      d.last_time = t;
    } else if (w == "$dumpvars") {
      EXPECT_EQ(t, d.first_time);
      in_dumpvars = true;
    } else if (w == "$end") {
      EXPECT_TRUE(in_dumpvars);
      in_dumpvars = false;
    } else if (w == "$comment") {
      std::vector<std::string> c;
      until_end(&c);
      std::string s;
      for (const auto& x : c) s += (s.empty() ? "" : " ") + x;
      d.comments.push_back(s);
    } else if (w[0] == '0' || w[0] == '1') {
      auto it = by_id.find(w.substr(1));
      EXPECT_NE(it, by_id.end()) << "undeclared identifier in " << w;
      EXPECT_GE(t, 0) << "value before the first time";
      if (it == by_id.end()) continue;
      const int v = w[0] - '0';
      if (in_dumpvars) {
        d.initial[it->second] = v;
      } else {
        EXPECT_TRUE(d.initial.count(it->second)) << it->second << " has no initial value";
        auto& ch = d.changes[it->second];
        const int last = ch.empty() ? d.initial[it->second] : ch.back().second;
        EXPECT_NE(v, last) << it->second << " 'changes' to its own value at " << t;
        ch.push_back({t, v});
      }
    } else {
      ADD_FAILURE() << "unexpected word " << w;
    }
  }
  EXPECT_FALSE(in_dumpvars);
  EXPECT_EQ(d.initial.size(), d.vars.size()) << "every signal needs an initial value";
  return d;
}

// The models a board has, with a recorder on them.
struct Rig {
  explicit Rig(std::uint64_t seed = 1) : k(twin::Options{.seed = seed}) {
    for (unsigned n = 0; n < 8; ++n) {
      ports[n] = std::make_unique<hw::fpga::Uart>(k, n);
      raw[n] = ports[n].get();
    }
    serial = std::make_unique<SerialWorld>(k, std::span<hw::fpga::Uart* const>(raw));
    rec.attach(gpio);
    rec.attach(relay);
    rec.attach(*serial);
  }
  // GPN9-11 as outputs, all low.
  void leds_as_outputs() {
    namespace g = soc::gpio;
    gpio.mmio_write(g::GPNDAT, gpio.reg(g::GPNDAT) & ~0xE00u, 4);
    std::uint32_t con = gpio.reg(g::GPNCON);
    for (unsigned pin = 9; pin <= 11; ++pin) con = (con & ~g::con2_mask(pin)) | (1u << g::con2_shift(pin));
    gpio.mmio_write(g::GPNCON, con, 4);
  }
  void led_write(std::uint32_t bits) {
    namespace g = soc::gpio;
    gpio.mmio_write(g::GPNDAT, (gpio.reg(g::GPNDAT) & ~0xE00u) | bits, 4);
  }

  twin::Kernel k;
  VcdRecorder rec{k};  // before the models, destroyed after them
  hw::s3c6410::Gpio gpio{k};
  hw::fpga::Relay relay{k};
  std::array<std::unique_ptr<hw::fpga::Uart>, 8> ports;
  std::array<hw::fpga::Uart*, 8> raw{};
  std::unique_ptr<SerialWorld> serial;
};

class VcdTest : public ::testing::Test {
 protected:
  VcdTest() {
    twin::Kernel::report_hook() = [](const std::string& r) { ADD_FAILURE() << "kernel report: " << r; };
    dir = fs::path(::testing::TempDir()) /
          ("vcd_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~VcdTest() override {
    twin::Kernel::report_hook() = nullptr;
    fs::remove_all(dir);
  }
  Dump record(Rig& r, const std::vector<std::string>& names, const std::function<void()>& body,
              const std::string& file = "w.vcd") {
    std::string err;
    EXPECT_TRUE(ok(r.rec.start((dir / file).string(), names), &err)) << err;
    body();
    EXPECT_TRUE(ok(r.rec.stop(), &err)) << err;
    const std::string text = slurp(dir / file);
    EXPECT_EQ(text.size(), r.rec.bytes_written());
    return parse_vcd(text);
  }
  fs::path dir;
};

TEST_F(VcdTest, RelayAndLedWritesChangeOnlyTheirSignalsAtTheirTimes) {
  Rig r;
  r.leds_as_outputs();
  r.k.run_for(twin::ms(1));
  const Dump d = record(r, {}, [&] {
    r.k.run_for(twin::ms(1));
    r.led_write(1u << 9 | 1u << 11);  // 2 ms
    r.k.run_for(twin::ms(1));
    r.relay.mmio_write(0, 0xA5, 2);  // 3 ms
    r.k.run_for(twin::ms(1));
    r.relay.mmio_write(0, 0x24, 2);  // 4 ms
    r.led_write(1u << 10);
    r.k.run_for(twin::ms(1));  // stop at 5 ms
  });
  EXPECT_EQ(d.timescale, "1ns");
  EXPECT_EQ(d.vars.size(), 10u + 8u + 16u);
  EXPECT_EQ(d.vars.front(), "board.gpio.GPN2_key");
  EXPECT_EQ(d.vars.back(), "board.serial.uart7_rx");
  EXPECT_EQ(d.first_time, twin::ms(1));
  EXPECT_EQ(d.last_time, twin::ms(5));
  for (unsigned n = 0; n < 8; ++n) EXPECT_EQ(d.initial.at("board.relay.relay" + std::to_string(n)), 0);
  for (const char* led : {"GPN9_led", "GPN10_led", "GPN11_led"})
    EXPECT_EQ(d.initial.at(std::string("board.gpio.") + led), 0);
  EXPECT_EQ(d.initial.at("board.serial.uart0_tx"), 1);
  const std::map<std::string, std::vector<Change>> want = {
      {"board.gpio.GPN9_led", {{twin::ms(2), 1}, {twin::ms(4), 0}}},
      {"board.gpio.GPN10_led", {{twin::ms(4), 1}}},
      {"board.gpio.GPN11_led", {{twin::ms(2), 1}, {twin::ms(4), 0}}},
      {"board.relay.relay0", {{twin::ms(3), 1}, {twin::ms(4), 0}}},
      {"board.relay.relay2", {{twin::ms(3), 1}}},
      {"board.relay.relay5", {{twin::ms(3), 1}}},
      {"board.relay.relay7", {{twin::ms(3), 1}, {twin::ms(4), 0}}},
  };
  EXPECT_EQ(d.changes, want);
}

TEST_F(VcdTest, SelectionNamesScopesAndPins) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> vars;
  } cases[] = {
      {{"gpn9", "relay3"}, {"board.gpio.GPN9_led", "board.relay.relay3"}},
      {{"uart2"}, {"board.serial.uart2_tx", "board.serial.uart2_rx"}},
      {{"uart1_rx", "GPL10"}, {"board.gpio.GPL10_eint18", "board.serial.uart1_rx"}},
  };
  Rig r;
  for (const Case& c : cases) {
    const Dump d = record(r, c.names, [] {});
    EXPECT_EQ(d.vars, c.vars) << c.names[0];
  }
  EXPECT_EQ(r.rec.select("relay").size(), 8u);
  std::string err;
  EXPECT_FALSE(ok(r.rec.start((dir / "x.vcd").string(), {"GPN9", "GPN99"}), &err));
  EXPECT_EQ(err, "unknown signal 'GPN99'");
  EXPECT_FALSE(fs::exists(dir / "x.vcd"));
}

// Far-end characters on a port's receive line: every bit edge at the bit
// times of the frame, also for a rate whose bit time is not whole, and a
// recording that starts in the middle of a character.
TEST_F(VcdTest, SerialCharactersGiveTheirBitEdgesAtTheExactTimes) {
  struct Case {
    const char* what;
    std::uint32_t baud;
    unsigned bits, parity, stop;
    std::string text;
    twin::ns_t start_after;  // recording starts this long after the send
    int initial;
    std::vector<Change> edges;       // relative to the send
    bool earlier_recording = false;  // one recording ran from the send until the start
  } cases[] = {
      // 'A' 0x41 8E1 at 1 Mbit/s: 11 bits of 1 us; 0x80 follows back to back.
      {"8E1 two frames",
       1'000'000,
       8,
       2,
       1,
       std::string("A\x80", 2),
       0,
       1,
       {{0, 0}, {us(1), 1}, {us(2), 0}, {us(7), 1}, {us(8), 0}, {us(10), 1}, {us(11), 0}, {us(19), 1}}},
      // 115200 8N1: bit n starts at floor(n * 78125 / 9) ns.
      {"115200 8N1", 115200, 8, 0, 1, "A", 0, 1, {{0, 0}, {8680, 1}, {17361, 0}, {60763, 1}, {69444, 0}, {78125, 1}}},
      // 0x55 7O2 (odd parity of four ones: 1): started 2.5 bits in (data bit 1, low).
      {"started mid-character",
       1'000'000,
       7,
       1,
       2,
       "U",
       2500,
       0,
       {{us(3), 1}, {us(4), 0}, {us(5), 1}, {us(6), 0}, {us(7), 1}}},
      // The two 8E1 frames, started in the first one's parity bit (low): the
      // rest of it and all of the queued second one.
      {"started with a frame queued behind",
       1'000'000,
       8,
       2,
       1,
       std::string("A\x80", 2),
       9500,
       0,
       {{us(10), 1}, {us(11), 0}, {us(19), 1}}},
      {"second recording with a frame queued behind",
       1'000'000,
       8,
       2,
       1,
       std::string("A\x80", 2),
       9500,
       0,
       {{us(10), 1}, {us(11), 0}, {us(19), 1}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.k.run_for(us(100));
    ASSERT_TRUE(r.serial->peer(3).set_settings(c.baud, c.bits, c.parity, c.stop));
    const twin::ns_t t0 = r.k.now();
    Dump d;
    if (c.start_after == 0) {
      d = record(r, {"uart3"}, [&] {
        r.serial->peer(3).send(c.text);
        r.k.run_for(twin::ms(1));
      });
    } else {
      const auto send = [&] {
        r.serial->peer(3).send(c.text);
        r.k.run_for(c.start_after);
      };
      if (c.earlier_recording) {
        record(r, {"uart3"}, send, "first.vcd");
      } else {
        send();
      }
      d = record(r, {"uart3"}, [&] { r.k.run_for(twin::ms(1)); });
    }
    EXPECT_EQ(d.initial.at("board.serial.uart3_rx"), c.initial);
    EXPECT_EQ(d.initial.at("board.serial.uart3_tx"), 1);
    std::vector<Change> rel;
    for (auto [t, v] : d.changes["board.serial.uart3_rx"]) rel.push_back({t - t0, v});
    EXPECT_EQ(rel, c.edges);
    EXPECT_TRUE(d.changes["board.serial.uart3_tx"].empty());
  }
  // The board's own transmit line: port 5 at 115200 8N1 (divisor 4, LCR
  // 0x03, written as the driver does) sends 'A'.
  Rig r;
  const Dump d = record(r, {"uart5_tx"}, [&] {
    for (unsigned v : {0x0383u, 0x0004u, 0x0100u, 0x0303u, 0x0207u, 0x0101u, 0x0401u}) r.ports[5]->mmio_write(0, v, 2);
    r.k.run_for(us(10));
    r.ports[5]->mmio_write(0, 'A', 2);
    r.k.run_for(twin::ms(1));
  });
  const twin::ns_t t0 = us(10);
  EXPECT_EQ(d.changes.at("board.serial.uart5_tx"),
            (std::vector<Change>{
                {t0, 0}, {t0 + 8680, 1}, {t0 + 17361, 0}, {t0 + 60763, 1}, {t0 + 69444, 0}, {t0 + 78125, 1}}));
}

TEST_F(VcdTest, OnlyWaveformFilesAreReplaced) {
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
    bool dir;
    bool accepted;
  } cases[] = {
      {"new file", nullptr, false, true},
      {"earlier waveform", "$timescale 1ns $end\n", false, true},
      {"waveform with a date", "$date today $end\n", false, true},
      {"text file", "notes\n$timescale\n", false, false},
      {"empty file", "", false, false},
      {"directory", nullptr, true, false},
  };
  Rig r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = dir / "f";
    fs::remove_all(p);
    if (c.dir) fs::create_directory(p);
    if (c.content) std::ofstream(p, std::ios::binary) << c.content;
    std::string err;
    EXPECT_EQ(ok(r.rec.start(p.string(), {}), &err), c.accepted) << err;
    if (c.accepted) {
      EXPECT_TRUE(ok(r.rec.stop()));
      EXPECT_EQ(slurp(p).rfind("$timescale 1ns $end\n", 0), 0u);
    } else {
      EXPECT_FALSE(r.rec.recording());
      EXPECT_NE(err.find("not overwritten"), std::string::npos) << err;
      if (c.content) {
        EXPECT_EQ(slurp(p), c.content);
      }
    }
  }
}

TEST_F(VcdTest, SizeLimitEndsTheRecordingWithANoteAndANotice) {
  Rig r;
  constexpr std::uint64_t LIMIT = 4096;
  r.rec.set_limit(LIMIT);
  std::string err;
  const fs::path p = dir / "big.vcd";
  ASSERT_TRUE(ok(r.rec.start(p.string(), {"relay"}), &err)) << err;
  unsigned writes = 0;
  for (; writes < 10'000 && r.rec.recording(); ++writes) {
    r.k.run_for(us(10));
    r.relay.mmio_write(0, writes & 0xFF, 2);
  }
  ASSERT_FALSE(r.rec.recording());
  EXPECT_GT(writes, 50u);  // the limit, not the header, ended it
  const std::string text = slurp(p);
  EXPECT_LE(text.size(), LIMIT);
  EXPECT_EQ(text.size(), r.rec.bytes_written());
  const Dump d = parse_vcd(text);
  ASSERT_EQ(d.comments.size(), 1u);
  EXPECT_EQ(d.comments[0].rfind("size limit of 4096 bytes reached at", 0), 0u) << d.comments[0];
  const auto notices = r.rec.take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("size limit of 4096 bytes reached"), std::string::npos) << notices[0];
  EXPECT_TRUE(r.rec.take_notices().empty());
  EXPECT_FALSE(ok(r.rec.stop(), &err));
  // A header that does not fit is refused up front.
  r.rec.set_limit(200);
  EXPECT_FALSE(ok(r.rec.start((dir / "small.vcd").string(), {}), &err));
  EXPECT_NE(err.find("too small"), std::string::npos) << err;
}

// Same seed, same file: bouncing key contacts (seeded), relay, LEDs and
// traffic both ways on a line.
TEST_F(VcdTest, SameSeedGivesTheSameFile) {
  auto run = [&](const std::string& file, std::uint64_t seed = 7) {
    Rig r(seed);
    ResetKey key(r.k, r.gpio);
    key.set_bounce(twin::ms(2));
    r.leds_as_outputs();
    record(
        r, {},
        [&] {
          key.hold(twin::ms(30));
          r.serial->peer(0).send("ping");
          r.relay.mmio_write(0, 0x0F, 2);
          r.k.run_for(twin::ms(10));
          r.led_write(1u << 10);
          r.relay.mmio_write(0, 0xF0, 2);
          r.k.run_for(twin::ms(40));
        },
        file);
    return slurp(dir / file);
  };
  const std::string a = run("a.vcd"), b = run("b.vcd");
  EXPECT_EQ(a, b);
  // The seed is what decides the contacts' chatter.
  EXPECT_NE(a, run("c.vcd", 8));
  Dump d = parse_vcd(a);
  EXPECT_GE(d.changes["board.gpio.GPN2_key"].size(), 4u);  // press and release, with chatter
  EXPECT_FALSE(d.changes["board.serial.uart0_rx"].empty());
}

// Pads that change between recordings start the next one at their level then.
TEST_F(VcdTest, PadChangesBetweenRecordingsShowAsTheNextOnesStartLevels) {
  Rig r;
  r.leds_as_outputs();
  r.led_write(1u << 9);
  Dump d = record(
      r, {"gpio"},
      [&] {
        r.k.run_for(twin::ms(1));
        r.led_write(1u << 10);  // 1 ms
      },
      "a.vcd");
  EXPECT_EQ(d.initial.at("board.gpio.GPN9_led"), 1);
  EXPECT_EQ(d.initial.at("board.gpio.GPN10_led"), 0);
  EXPECT_EQ(d.changes, (std::map<std::string, std::vector<Change>>{{"board.gpio.GPN9_led", {{twin::ms(1), 0}}},
                                                                   {"board.gpio.GPN10_led", {{twin::ms(1), 1}}}}));
  r.k.run_for(twin::ms(1));
  r.led_write(1u << 11);
  r.led_write(1u << 9 | 1u << 11);
  d = record(
      r, {"gpio"},
      [&] {
        r.k.run_for(twin::ms(1));
        r.led_write(0);  // 3 ms
      },
      "b.vcd");
  EXPECT_EQ(d.initial.at("board.gpio.GPN9_led"), 1);
  EXPECT_EQ(d.initial.at("board.gpio.GPN10_led"), 0);
  EXPECT_EQ(d.initial.at("board.gpio.GPN11_led"), 1);
  EXPECT_EQ(d.changes, (std::map<std::string, std::vector<Change>>{{"board.gpio.GPN9_led", {{twin::ms(3), 0}}},
                                                                   {"board.gpio.GPN11_led", {{twin::ms(3), 0}}}}));
}

// The irq scope follows the requests into the kernel's irq layer.
TEST_F(VcdTest, InterruptRequestsAreRecorded) {
  Rig r;
  r.rec.attach_irqs(r.k);
  const Dump d = record(r, {"irq"}, [&] {
    r.k.run_for(twin::ms(1));
    // Lines with no interrupt chip in this rig (the PWM is not part of it):
    // the requests are the only thing that moves them.
    r.k.irq_set_level(96, true);  // 1 ms
    r.k.run_for(twin::us(500));
    r.k.irq_set_level(96, false);  // 1.5 ms
    r.k.irq_set_level(97, true);
    r.k.run_for(twin::ms(1));
  });
  EXPECT_EQ(d.vars.size(), 6u);
  EXPECT_EQ(d.initial.at("board.irq.irq96_timer0"), 0);
  const std::map<std::string, std::vector<Change>> want = {
      {"board.irq.irq96_timer0", {{twin::ms(1), 1}, {twin::us(1500), 0}}},
      {"board.irq.irq97_timer1", {{twin::us(1500), 1}}},
  };
  EXPECT_EQ(d.changes, want);
}

// Between recordings the irq lines are not followed change by change: each
// recording starts from the levels the lines have then, and follows them
// until it stops, also when it ends at its size limit.
TEST_F(VcdTest, InterruptRequestsBetweenRecordingsShowAsTheNextOnesStartLevels) {
  Rig r;
  r.rec.attach_irqs(r.k);
  r.k.irq_set_level(96, true);
  Dump d = record(
      r, {"irq"},
      [&] {
        r.k.run_for(twin::ms(1));
        r.k.irq_set_level(97, true);  // 1 ms
      },
      "a.vcd");
  EXPECT_EQ(d.initial.at("board.irq.irq96_timer0"), 1);
  EXPECT_EQ(d.initial.at("board.irq.irq97_timer1"), 0);
  EXPECT_EQ(d.changes, (std::map<std::string, std::vector<Change>>{{"board.irq.irq97_timer1", {{twin::ms(1), 1}}}}));
  r.k.run_for(twin::ms(1));
  r.k.irq_set_level(96, false);
  r.k.irq_set_level(96, true);
  r.k.irq_set_level(97, false);
  d = record(
      r, {"irq"},
      [&] {
        r.k.run_for(twin::ms(1));
        r.k.irq_set_level(96, false);  // 3 ms
      },
      "b.vcd");
  EXPECT_EQ(d.initial.at("board.irq.irq96_timer0"), 1);
  EXPECT_EQ(d.initial.at("board.irq.irq97_timer1"), 0);
  EXPECT_EQ(d.changes, (std::map<std::string, std::vector<Change>>{{"board.irq.irq96_timer0", {{twin::ms(3), 0}}}}));

  // A recording that ends at its limit while following the lines.
  std::string err;
  r.rec.set_limit(700);
  ASSERT_TRUE(ok(r.rec.start((dir / "c.vcd").string(), {"irq"}), &err)) << err;
  for (int i = 0; r.rec.recording() && i < 1000; ++i) {
    r.k.run_for(twin::us(1));
    r.k.irq_set_level(96, i % 2 == 0);
  }
  EXPECT_FALSE(r.rec.recording());
  EXPECT_EQ(1u, r.rec.take_notices().size());
  r.k.irq_set_level(97, true);
  r.rec.set_limit(VcdRecorder::LIMIT_DEFAULT);
  d = record(
      r, {"irq"}, [&] {}, "d.vcd");
  EXPECT_EQ(d.initial.at("board.irq.irq96_timer0"), r.k.irq_level(96) ? 1 : 0);
  EXPECT_EQ(d.initial.at("board.irq.irq97_timer1"), 1);
}

}  // namespace
}  // namespace world
