// The console's IR commands on a whole board: the remote forms, what the
// output ports saw, the waveform signals, and bad input.
#include "cli/console.h"

#include "cli/console_fixture.h"
#include "tests/support/host.h"
#include "tests/support/testing.h"

#include <world/ir/code.h>
#include <world/ir/protocol.h>
#include <world/ir_remote.h>
#include <world/vcd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace board {
namespace {

using IrCommandsTest = testing::ConsoleFixture;

TEST_F(IrCommandsTest, RemoteFormsReturnAtOnceAndPlayInVirtualTime) {
  struct Case {
    const char* line;
    std::string said;   // the text after "ir remote: "
    std::size_t edges;  // on GPM2
  };
  const Case cases[] = {
      {"ir remote raw 9000 4500 560", "raw code: 3 durations, 14.1 ms, from ", 4},
      {"ir remote nec 4 8", "NEC address 0x04 command 0x08: 67 durations, 68.1 ms, from ", 68},
      {"ir remote nec 0x04 0x08 repeats 2", "NEC address 0x04 command 0x08 repeats 2: 75 durations, 227.8 ms, from ",
       76},
      {"ir remote rc5 5 12", "RC5 address 0x05 command 0x0C", 0},
      {"ir remote rc5 5 100", "RC5X address 0x05 command 0x64", 0},
      // A Sony key press: three frames, 45 ms apart (as ircode encode).
      {"ir remote sirc 12 1 21", "SIRC address 0x01 command 0x15 repeats 2: 77 durations, ", 78},
      {"ir remote sirc 12 1 21 repeats 0", "SIRC address 0x01 command 0x15: 25 durations, ", 26},
      {"ir remote sirc 15 0x4a 0x31", "SIRC15 address 0x4A command 0x31", 0},
      {"ir remote sirc 20 0x1a5a 0x11", "SIRC20 address 0x1A5A command 0x11", 0},
  };
  world::IrRemote& remote = board().ir_remote();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    remote.clear_history();
    const twin::ns_t t0 = now();
    bool ok = false;
    const std::string text = run(c.line, &ok);
    EXPECT_TRUE(ok) << text;
    EXPECT_EQ(text.rfind("ir remote: " + c.said, 0), 0u) << text;
    EXPECT_EQ(now(), t0) << "the command returns at once";
    EXPECT_TRUE(remote.playing());
    run_for(twin::ms(500));
    EXPECT_FALSE(remote.playing());
    if (c.edges) {
      EXPECT_EQ(remote.history().size(), c.edges);
    }
  }
}

TEST_F(IrCommandsTest, RemoteCodesQueueBehindEachOther) {
  const std::string a = run("ir remote raw 1000 2000");
  const std::string b = run("ir remote raw 500");
  EXPECT_NE(a.find("from [    0.000000]"), std::string::npos) << a;
  EXPECT_NE(b.find("from [    0.003000]"), std::string::npos) << b;
}

TEST_F(IrCommandsTest, RemoteFilesInTheirFormats) {
  const std::string dir = ::testing::TempDir();
  struct Case {
    const char* name;
    std::string content;
    std::string said;
  };
  const Case cases[] = {
      {"code.txt", "9000 4500 560\n", "3 durations, 14.1 ms"},
      {"code.db", "4;136;40;2;68;20;0;72;48", "3 durations, 14.1 ms"},
      {"code.ir",
       "Filetype: IR signals file\nVersion: 1\n#\nname: Power\ntype: parsed\nprotocol: NEC\n"
       "address: 04 00 00 00\ncommand: 08 00 00 00\n",
       "67 durations, 68.1 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    std::ofstream(path) << c.content;
    bool ok = false;
    const std::string text = run("ir remote file " + path, &ok);
    EXPECT_TRUE(ok) << text;
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
    run_for(twin::ms(200));
  }
  bool ok = true;
  const std::string text = run("ir remote file " + dir + "/no-such-file", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "error: ir: cannot open " + dir + "/no-such-file: No such file or directory\n");
}

// Only regular files are read: a FIFO (whose open would wait for a writer,
// and whose reads for as long as it likes), a directory or a device is
// refused at once, saying what it is.
TEST_F(IrCommandsTest, RemoteFilesThatAreNotRegularAreRefused) {
  const std::string dir = ::testing::TempDir() + "ir-fifo-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string fifo = dir + "/code.fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  struct Case {
    std::string file, said;
  } cases[] = {{fifo, fifo + " is a FIFO, not a regular file"},
               {dir, dir + " is a directory, not a regular file"},
               {"/dev/zero", "/dev/zero is a character device, not a regular file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    bool ok = true;
    auto call = std::async(std::launch::async, [&] { return run("ir remote file " + c.file, &ok); });
    if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting for the file after 10 s";
      // A writer that comes and goes lets the open (and the reads) end.
      const int w = ::open(c.file.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    EXPECT_EQ("error: ir: " + c.said + "\n", call.get());
    EXPECT_FALSE(ok);
  }
  std::filesystem::remove_all(dir);
}

// A Flipper file of several signals: NAME picks one, of any protocol the
// file holds or raw, and without NAME the first plays; what the remote puts
// on the receiver's pin decodes to that signal. A name the file does not
// hold, or a name with a file of one code, is refused with one error line.
TEST_F(IrCommandsTest, RemoteFilePlaysTheNamedSignal) {
  namespace ir = world::ir;
  const std::string file = std::string(IR_TESTDATA) + "/remote.ir";
  struct Case {
    std::string name;  // "": none given
    ir::Message message;
  };
  const Case cases[] = {
      {"", {ir::Protocol::NEC, 0x04, 0x08}},
      {"Vol_up", {ir::Protocol::NECext, 0x87EE, 0xA05D}},
      {"Source", {ir::Protocol::Samsung32, 0x07, 0x01}},
      {"Mute", {ir::Protocol::RC5, 0x05, 0x35}},
      {"Teletext", {ir::Protocol::RC5X, 0x00, 0x4C}},
      {"Menu", {ir::Protocol::RC6, 0x00, 0x0C}},
      {"Sony_vcr", {ir::Protocol::SIRC15, 0x97, 0x2A}},
      {"Sony_bd_1", {ir::Protocol::SIRC20, 0x093A, 0x00}},
      {"Learnt", {ir::Protocol::NEC, 0x04, 0x08}},
  };
  world::IrRemote& remote = board().ir_remote();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remote.clear_history();
    bool ok = false;
    const std::string line = "ir remote file " + file + (c.name.empty() ? "" : " " + c.name);
    const std::string text = run(line, &ok);
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(text.rfind("ir remote: " + file + (c.name.empty() ? ":" : " " + c.name + ":"), 0), 0u) << text;
    run_for(twin::ms(500));
    std::vector<ir::Edge> edges;
    for (const auto& e : remote.history()) edges.push_back({e.t, !e.level});
    const auto played = ir::from_edges(edges);
    ASSERT_TRUE(played.ok()) << played.error().text();
    const auto m = ir::decode(*played);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(*m, c.message) << ir::to_string(*m);
  }

  // Its own name: other runs of the suite share the directory.
  const std::string db_file = ::testing::TempDir() + "/code." + std::to_string(getpid()) + ".db";
  std::ofstream(db_file) << "4;136;40;2;68;20;0;72;48";
  const std::string refused[][2] = {
      {"ir remote file " + file + " Nope",
       "error: ir: " + file +
           ": no signal named 'Nope' (the file has 'Power', 'Vol_up', 'Source', 'Mute', "
           "'Teletext', 'Menu', 'Sony_power', 'Sony_vcr', 'Sony_bd_1', 'Learnt')\n"},
      {"ir remote file " + db_file + " Power",
       "error: ir: " + db_file + ": a db file holds one code; NAME picks a signal of a Flipper file\n"},
      {"ir remote file " + file + " Power Mute", "error: ir: usage: ir remote file FILE [NAME]\n"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r[0]);
    bool ok = true;
    EXPECT_EQ(run(r[0], &ok), r[1]);
    EXPECT_FALSE(ok);
  }
  std::remove(db_file.c_str());
  EXPECT_FALSE(remote.playing());
}

TEST_F(IrCommandsTest, BadFormsGiveOneErrorLine) {
  const char* bad[] = {
      "ir",
      "ir remote",
      "ir remote morse 1 2",
      "ir remote raw",
      "ir remote raw 100 0 100",
      "ir remote raw 100 x",
      "ir remote raw 16777216",
      "ir remote nec 256 1",
      "ir remote nec 1 256",
      "ir remote nec 1 2 repeats",
      "ir remote nec 1 2 repeats 1001",
      "ir remote nec 1 2 3",
      "ir remote rc5 32 1",
      "ir remote rc5 1 128",
      "ir remote sirc 13 1 1",
      "ir remote sirc 12 32 1",
      "ir remote sirc 12 1 128",
      "ir remote file",
      "ir seen 0",
      "ir seen 9",
      "ir seen 1 2",
      "ir seen x",
  };
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    bool ok = true;
    const std::string text = run(line, &ok);
    EXPECT_FALSE(ok);
    const auto l = lines(text);
    ASSERT_EQ(l.size(), 1u) << text;
    EXPECT_EQ(l[0].rfind("error: ir: ", 0), 0u) << text;
  }
  EXPECT_FALSE(board().ir_remote().playing());
}

// A code learnt from the remote and sent on port 2: `ir seen` lists its
// bursts and pauses with the carrier and the decode, once.
TEST_F(IrCommandsTest, SeenListsBurstsPausesAndTheDecode) {
  ASSERT_EQ(insmod("FPGA_Tavrel_ir"), 0);
  EXPECT_EQ(run("ir seen"), "ir seen: nothing\n");
  EXPECT_EQ(run("ir seen 2"), "ir seen: port 2: nothing\n");
  run("open /dev/FPGA_Tavrel11 rw");
  run("ir remote sirc 12 1 21 repeats 0");
  const std::string learnt = run("read 0 3000");
  ASSERT_EQ(learnt.rfind("read 75: ", 0), 0u) << learnt;
  // The bytes back as a write.
  std::string hex = learnt.substr(9, 75 * 3 - 1);
  run("ioctl 0 2");
  bool ok = false;
  const std::string wrote = run("write 0 " + hex, &ok);
  ASSERT_TRUE(ok) << wrote;
  run("sleep 200ms");
  const auto l = lines(run("ir seen"));
  ASSERT_EQ(l.size(), 1u + 25u) << "the decode, then 13 bursts and 12 pauses";
  EXPECT_NE(l[0].find(" port 2 SIRC address 0x01 command 0x15"), std::string::npos) << l[0];
  // The 2400 us leader, a carrier step or two short (see the module's send).
  int burst_us = 0;
  ASSERT_EQ(std::sscanf(l[1].c_str() + l[1].find(" port 2 burst "), " port 2 burst %d us", &burst_us), 1) << l[1];
  EXPECT_GE(burst_us, 2400 + 26 - 40);
  EXPECT_LE(burst_us, 2400 + 26 + 5);
  EXPECT_NE(l[1].find(" us 38018 Hz 50 %"), std::string::npos) << l[1];
  EXPECT_NE(l[2].find(" port 2 pause "), std::string::npos) << l[2];
  EXPECT_EQ(run("ir seen"), "ir seen: nothing\n") << "each measurement is shown once";

  // Right after the write the code's closing silence has not come: it is
  // shown as far as it went, then as a code once it has ended.
  ASSERT_EQ(run("write 0 " + hex), "wrote 75\n");
  const auto sending = lines(run("ir seen"));
  // The last burst is complete 100 us after its light went out: all but
  // that one are listed, and the code so far has it.
  ASSERT_EQ(sending.size(), 24u + 1u) << "the bursts and pauses, then the code so far";
  EXPECT_NE(sending.back().find(" port 2 SIRC address 0x01 command 0x15 so far (in progress: a code ends after 100 ms "
                                "of silence)"),
            std::string::npos)
      << sending.back();
  EXPECT_EQ(sending.back().substr(0, 14), sending[0].substr(0, 14)) << "dated by its first burst";
  run("sleep 200ms");
  const auto ended = lines(run("ir seen"));
  ASSERT_FALSE(ended.empty());
  EXPECT_NE(ended[0].find(" port 2 SIRC address 0x01 command 0x15"), std::string::npos) << ended[0];
  EXPECT_EQ(ended.back().find("so far"), std::string::npos) << ended.back();
}

// The envelope of a port, recorded as a VCD, is what sigrok's NEC decoder
// reads as a receiver's output: the code learnt from the remote and sent on
// port 3 decodes to its address and command.
TEST_F(IrCommandsTest, SigrokDecodesThePortEnvelopeFromTheWaveform) {
  if (testsupport::run_command("command -v sigrok-cli >/dev/null").status != 0)
    GTEST_SKIP() << "sigrok-cli is not installed";
  ASSERT_EQ(insmod("FPGA_Tavrel_ir"), 0);
  const std::string vcd = ::testing::TempDir() + "/ir_port3.vcd";
  std::remove(vcd.c_str());
  run("open /dev/FPGA_Tavrel11 rw");
  run("ir remote nec 4 8");
  const std::string learnt = run("read 0 3000");
  ASSERT_EQ(learnt.rfind("read 201: ", 0), 0u) << learnt;
  run("ioctl 0 3");
  bool ok = false;
  run("wave on " + vcd + " ir_port3", &ok);
  ASSERT_TRUE(ok);
  run("write 0 " + learnt.substr(10, 201 * 3 - 1), &ok);
  ASSERT_TRUE(ok);
  run("sleep 10ms; wave off");
  const auto r = testsupport::run_command("sigrok-cli -i " + vcd +
                                          " -I vcd:downsample=1000 -P ir_nec:ir=ir_port3 -A ir_nec=fields 2>&1");
  EXPECT_NE(r.out.find("Address: 0x04"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Command: 0x08"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Command#: 0xF7"), std::string::npos) << r.out;
}

TEST_F(IrCommandsTest, WaveSignalsIncludeTheInfraRedLines) {
  const std::string text = run("wave signals");
  for (const char* name : {"GPL8_ir_tx", "GPM2_ir_rx", "GPF14_tout0", "GPF15_tout1", "irq96_timer0", "irq97_timer1",
                           "irq126_eint25", "ir_port1", "ir_port8"})
    EXPECT_NE(text.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace board
