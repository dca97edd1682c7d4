// The console's Ethernet commands on a board with dm9000_board: the
// interface's flags and multicast list, frames both ways, the counters,
// the partner's link, suspend and resume, bad input, and captures and
// replays with their notices and the restart.
#include "cli/console.h"

#include "cli/console_fixture.h"
#include "tests/support/testing.h"
#include "tests/support/host.h"

#include <linux/netdevice.h>
#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace board {
namespace {

class NetCommandsTest : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    char tmpl[] = "/tmp/tavrel-net-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    ASSERT_EQ("", run("insmod dm9000_board"));
  }
  void TearDown() override {
    ConsoleFixture::TearDown();
    std::filesystem::remove_all(dir);
  }
  std::string file(const char* name) { return (dir / name).string(); }
  std::size_t pcap_frames(const std::string& path) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    if (!p) return 0;
    std::size_t n = 0;
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(p, &h, &d) == 1) ++n;
    pcap_close(p);
    return n;
  }
  // eth0's address as the generator writes it (00:0c:29:...).
  std::string mac_of_eth0() {
    const std::string first = lines(run("ifconfig eth0")).at(0);
    std::string mac = first.substr(first.size() - 17);
    for (char& ch : mac) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return mac;
  }
  std::filesystem::path dir;
};

const char* const FROM_PARTNER = "00 0c 29 68 4e 9a 00 1b 21 aa bb cc 08 00 45";

TEST_F(NetCommandsTest, InterfaceFramesAndCounters) {
  EXPECT_EQ("", run("ifconfig eth0 up"));
  run("sleep 2.5s");
  const auto show = lines(run("ifconfig eth0"));
  ASSERT_EQ(7u, show.size());
  EXPECT_EQ(0u, show[0].find("eth0      Link encap:Ethernet  HWaddr 00:0C:29:")) << show[0];
  EXPECT_EQ("          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1", show[1]);
  EXPECT_EQ("          Interrupt:104", show[6]);
  EXPECT_EQ("net: eth0 queued, 16 bytes\n", run("net send eth0 ff ff ff ff ff ff 00 0c 29 00 00 01 08 06 01 02"));
  // The partner's frame goes to the interface's own address.
  const std::string mac = show[0].substr(show[0].size() - 17);
  std::string dst;
  for (std::size_t i = 0; i < mac.size(); ++i) dst += mac[i] == ':' ? ' ' : char(std::tolower(mac[i]));
  EXPECT_EQ("net: partner sends 60 bytes and the FCS\n", run("net inject " + dst + " 00 1b 21 aa bb cc 08 00 45"));
  run("sleep 1ms");
  const auto wire = lines(run("net wire"));
  ASSERT_EQ(2u, wire.size());
  EXPECT_NE(std::string::npos,
            wire[0].find(" board->partner 64 bytes: ff ff ff ff ff ff 00 0c 29 00 00 01 08 06 01 02 00"));
  EXPECT_NE(std::string::npos, wire[1].find(" partner->board 64 bytes: " + dst));
  const auto rx = lines(run("net rx"));
  ASSERT_EQ(1u, rx.size());
  EXPECT_NE(std::string::npos, rx[0].find(" eth0 host proto 0x0800 60 bytes: " + dst)) << rx[0];
  const auto stats = lines(run("net stats"));
  ASSERT_EQ(4u, stats.size());
  EXPECT_EQ(
      "eth0: rx_packets 1 rx_bytes 64 rx_crc_errors 0 rx_length_errors 0 rx_fifo_errors 0 tx_packets 1 tx_bytes 16",
      stats[0]);
  EXPECT_EQ(0u, stats[2].find("chip: tx 1 frames 64 bytes")) << stats[2];
  EXPECT_EQ(0u, stats[3].find("partner: sent 1 frames 64 bytes")) << stats[3];
  // A frame with a wrong FCS: the chip drops it.
  run("net inject badfcs " + dst + " 00 1b 21 aa bb cc 08 00 45; sleep 1ms");
  EXPECT_NE(std::string::npos, run("net stats").find("crc 1,"));

  EXPECT_EQ("", run("ip maddr add eth0 01:00:5e:00:00:01"));
  EXPECT_EQ("1:\teth0\n\tlink  01:00:5e:00:00:01 users 1\n", run("ip maddr"));
  EXPECT_EQ("", run("ip maddr del eth0 01:00:5e:00:00:01"));
  EXPECT_EQ("1:\teth0\n", run("ip maddr show eth0"));
  run("ifconfig eth0 promisc");
  expect_log_line("device eth0 entered promiscuous mode");
  EXPECT_NE(std::string::npos, run("ifconfig eth0").find("UP BROADCAST RUNNING PROMISC MULTICAST"));
  run("ifconfig eth0 -promisc");
  expect_log_line("device eth0 left promiscuous mode");

  EXPECT_EQ("", run("suspend dm8000"));
  EXPECT_EQ("", run("resume dm8000"));
  EXPECT_EQ("net link: cable out\n", run("net link down"));
  run("sleep 2s");
  EXPECT_EQ("net link: cable out, partner advertises 0x05e1, down\n", run("net link"));
  EXPECT_NE(std::string::npos, run("ifconfig eth0").find("UP BROADCAST MULTICAST")) << "no carrier: not RUNNING";
  EXPECT_EQ("net link: cable in, partner advertises 0x0021\n", run("net link up 10 half"));
  run("sleep 4s");
  expect_log_line("eth0: link up, 10Mbps, half-duplex, lpa 0x4021");
  EXPECT_EQ("", run("ifconfig eth0 down"));
  EXPECT_NE(std::string::npos, run("ifconfig").find("          BROADCAST MULTICAST  MTU:1500"));
}

TEST_F(NetCommandsTest, BadInputGivesOneErrorLine) {
  const char* bad[] = {"ifconfig eth9",
                       "ifconfig eth0 sideways",
                       "ifconfig eth0 up now",
                       "ip",
                       "ip link",
                       "ip maddr add eth0",
                       "ip maddr add eth0 00:11:22:33:44:55",
                       "ip maddr add eth0 zz",
                       "ip maddr add eth0 01:00:5e:00:00",
                       "ip maddr add eth9 01:00:5e:00:00:01",
                       "net",
                       "net frob",
                       "net send eth0 01 02",
                       "net send eth0 zz",
                       "net send eth0",
                       "net inject",
                       "net inject runt",
                       "net link up 1000",
                       "net link down 10",
                       "net link up 10 10",
                       "net capture",
                       "net capture off",
                       "net replay off",
                       "net replay /nonexistent/x.pcap",
                       "net wire 0",
                       "net rx 999",
                       "net stats eth7",
                       "suspend",
                       "suspend nothing",
                       "resume dm8000 now"};
  for (const char* line : bad) {
    bool ok = true;
    const std::string text = run(line, &ok);
    EXPECT_FALSE(ok) << line;
    const auto l = lines(text);
    ASSERT_EQ(1u, l.size()) << line << ":\n" << text;
    EXPECT_EQ(0u, l[0].find("error: ")) << line << ": " << l[0];
  }
  // Too long for the stack: 1519 bytes.
  std::string big = "net send eth0";
  for (int i = 0; i < 1519; ++i) big += " 00";
  EXPECT_EQ("error: net: a frame is 14 to 1518 bytes, not 1519\n", run(big));
  // A capture never replaces a file that is not one.
  const std::string notes = file("notes.txt");
  testsupport::put(notes, "keep\n");
  EXPECT_EQ("error: net: " + notes + " exists and is not a pcap or pcapng file; not overwritten\n",
            run("net capture " + notes));
  EXPECT_EQ("keep\n", testsupport::slurp(notes));
}

// The board's DM9000 taken away and declared again on an SROM bank with no
// chip: the empty bank reads all ones (reported, boundedly), so the probe
// takes its "wrong id" path as on a board, with no fault; `device del`
// takes the declared device away again.
TEST_F(NetCommandsTest, DeviceOnAnEmptyBankIsNotFoundWithoutAFault) {
  EXPECT_EQ("device dm8000 deleted\n", run("device del dm8000"));
  EXPECT_EQ(nullptr, __dev_get_by_name("eth0")) << "remove ran first";
  const std::size_t mark = log_mark();
  EXPECT_EQ("device dm8000 added\n", run("device add dm8000 mem=0x20000300,4 mem=0x20000304,4 irq=104"));
  const auto got = log_since(mark);
  for (const char* want : {"hw: SROM bank 2: 8-bit write of 0x00 at 0x20000300 goes nowhere: no device on the bank",
                           "hw: SROM bank 2: further accesses to the empty bank not reported",
                           "dm9000: wrong id: 0xffffffff", "dm9000: not found (-19)."})
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
  EXPECT_EQ(0u, board().kernel().oops_count() + board().kernel().bug_count());
  EXPECT_NE(std::string::npos, run("devices").find("dm8000  driver=- mem=0x20000300,0x4 mem=0x20000304,0x4 irq=104\n"));
  EXPECT_EQ("device dm8000 deleted\n", run("device del dm8000"));
  EXPECT_EQ(std::string::npos, run("devices").find("dm8000"));
  bool ok = true;
  EXPECT_EQ("error: device: no platform device 'dm8000' (see devices)\n", run("device del dm8000", &ok));
  EXPECT_FALSE(ok);
}

// The data port is named with the register its index port selects, by
// `reg` and in the trace (where that name also selects entries).
TEST_F(NetCommandsTest, DataPortNamesTheSelectedRegister) {
  run("trace on");
  EXPECT_EQ("", run("ifconfig eth0 up"));
  run("trace off");
  const auto ncr = lines(run("trace show NCR"));
  ASSERT_FALSE(ncr.empty());
  for (const auto& l : ncr) EXPECT_NE(std::string::npos, l.find(" DM9000_DATA NCR ")) << l;
  const auto index = lines(run("trace show DM9000_INDEX"));
  ASSERT_FALSE(index.empty());
  for (const auto& l : index) EXPECT_NE(std::string::npos, l.find(" DM9000_INDEX 0x")) << "only itself: " << l;
  const std::pair<const char*, const char*> regs[] = {
      {"0x28", "DM9000_DATA VIDL (0x38000004) = "},
      {"0x29", "DM9000_DATA VIDH (0x38000004) = "},
      {"0x2a", "DM9000_DATA PIDL (0x38000004) = "},
      {"0x3f", "DM9000_DATA 0x3f (0x38000004) = "},
  };
  for (const auto& [index_value, want] : regs) {
    run(std::string("reg DM9000_INDEX=") + index_value);
    EXPECT_EQ(0u, run("reg DM9000_DATA").find(want)) << index_value;
  }
}

// ifconfig's counts are net-tools': the columns of /proc/net/dev, each the
// sum of the stats fields the kernel puts in it.
TEST_F(NetCommandsTest, IfconfigCountsAsNetTools) {
  net_device* d = __dev_get_by_name("eth0");
  ASSERT_NE(nullptr, d);
  net_device_stats& s = d->stats;
  s.rx_errors = 1;
  s.rx_dropped = 2;
  s.rx_missed_errors = 4;
  s.rx_fifo_errors = 8;
  s.rx_length_errors = 16;
  s.rx_over_errors = 32;
  s.rx_crc_errors = 64;
  s.rx_frame_errors = 128;
  s.tx_errors = 3;
  s.tx_dropped = 5;
  s.tx_fifo_errors = 7;
  s.tx_carrier_errors = 100;
  s.tx_aborted_errors = 200;
  s.tx_window_errors = 400;
  s.tx_heartbeat_errors = 800;
  s.collisions = 9;
  const auto show = lines(run("ifconfig eth0"));
  ASSERT_EQ(7u, show.size());
  EXPECT_EQ("          RX packets:0 errors:1 dropped:6 overruns:8 frame:240", show[2]);
  EXPECT_EQ("          TX packets:0 errors:3 dropped:5 overruns:7 carrier:1500", show[3]);
  EXPECT_EQ("          collisions:9 txqueuelen:1000", show[4]);
}

TEST_F(NetCommandsTest, CaptureAndReplayWithTheirNoticesAndTheRestart) {
  run("ifconfig eth0 up; sleep 2.5s");
  const std::string cap = file("both.pcap");
  EXPECT_EQ("net: capturing to " + cap + "\n", run("net capture " + cap));
  EXPECT_NE("", run(std::string("net inject ") + FROM_PARTNER +
                    "; net send eth0 ff ff ff ff ff ff 00 0c 29 00 00 01 08 06 01 02; sleep 1ms"));
  EXPECT_EQ("net: " + cap + " closed, 2 frames\n", run("net capture off"));
  EXPECT_EQ(2u, pcap_frames(cap));
  // Replayed, the two frames come from the partner; the end is a notice.
  EXPECT_EQ("net: replaying " + cap + "\n", run("net replay " + cap));
  EXPECT_EQ("net: replay of " + cap + " done, 2 frames\n", run("sleep 10ms"));
  // Without a link nobody hears them, and the end says so.
  run("net link down");
  run("net replay " + cap);
  EXPECT_EQ("net: replay of " + cap + " done, 2 frames, all lost (no link)\n", run("sleep 10ms"));
  run("net link up; sleep 2s");
  // A file that is no capture is named with what libpcap says of it.
  const std::string text = file("text.pcap");
  testsupport::put(text, "not a capture at all\n");
  EXPECT_EQ("error: net: " + text + ": unknown file format\n", run("net replay " + text));
  // A pcapng file (as Wireshark saves) may be replaced by a capture.
  const std::string ng = file("saved.pcapng");
  const unsigned char shb[28] = {0x0a, 0x0d, 0x0d, 0x0a, 28,   0,    0,    0,    0x4d, 0x3c, 0x2b, 0x1a, 1, 0,
                                 0,    0,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 28,   0,    0, 0};
  testsupport::put(ng, std::string(reinterpret_cast<const char*>(shb), sizeof shb));
  EXPECT_EQ("net: capturing to " + ng + "\n", run("net capture " + ng));
  EXPECT_EQ("net: " + ng + " closed, 0 frames\n", run("net capture off"));
  EXPECT_EQ(std::string("\x4d\x3c\xb2\xa1", 4), testsupport::slurp(ng).substr(0, 4)) << "a pcap now";
  // A restart ends a capture with its file complete.
  const std::string cap2 = file("restart.pcap");
  run("net capture " + cap2 + "; net inject " + FROM_PARTNER + "; sleep 1ms");
  out.str("");
  con->leave_board();
  EXPECT_EQ("net: " + cap2 + " closed at the restart, 1 frames\n", out.str());
  EXPECT_EQ(1u, pcap_frames(cap2));
  con->set_board(board());
}

// The packet generator through its command: what it says at the start and
// the end, the frames on the wire, a run at a share of line rate read while
// it goes and stopped, and the restart.
TEST_F(NetCommandsTest, PacketGeneratorSendsWhatWasAskedAndTellsTheResult) {
  EXPECT_EQ("net: pktgen idle (no run on this board)\n", run("net pktgen"));
  run("ifconfig eth0 up; sleep 2.5s");
  const std::string src = mac_of_eth0();
  // 100 bytes: 124 byte times with the FCS, preamble and gap, 9.92 us.
  EXPECT_EQ("net: pktgen on eth0: 5 frames of 100 bytes, 00:1b:21:aa:bb:cc from " + src +
                ", 100806 a second (one every 9.920 us)\n",
            run("net pktgen eth0 count 5 size 100 dst 00:1b:21:aa:bb:cc"));
  EXPECT_EQ(
      "net: pktgen on eth0 done after 0.000049600 s: 5 offered, 5 sent, 0 dropped (transmit queue full), 0 errors; "
      "100806 frames a second, 100.0 Mbit/s on the wire\n",
      run("sleep 10ms"));
  const auto wire = lines(run("net wire 5"));
  ASSERT_EQ(5u, wire.size());
  std::string src_hex;
  for (char ch : src) src_hex += ch == ':' ? ' ' : ch;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    char seq[8];
    std::snprintf(seq, sizeof seq, "%02zx", i + 1);
    EXPECT_NE(std::string::npos, wire[i].find(" board->partner 104 bytes: 00 1b 21 aa bb cc " + src_hex +
                                              " 88 b5 be 9b e9 55 00 00 00 " + seq + " "))
        << wire[i];
  }
  EXPECT_EQ(0u, run("net pktgen").find("net: pktgen on eth0: 5 frames of 100 bytes")) << "the last run stays shown";

  // Half of line rate, without a count, read while it runs and stopped.
  EXPECT_EQ("net: pktgen on eth0: unlimited frames of 60 bytes, ff:ff:ff:ff:ff:ff from " + src +
                ", 74404 a second (one every 13.440 us)\n",
            run("net pktgen eth0 rate 50 count 0"));
  run("sleep 1s");
  const auto going = lines(run("net pktgen"));
  ASSERT_EQ(2u, going.size());
  EXPECT_EQ(0u, going[1].find("net: pktgen on eth0 running for 1.000000000 s: 74")) << going[1];
  const std::string off = run("net pktgen off");
  EXPECT_EQ(0u, off.find("net: pktgen on eth0 stopped after 1.000000000 s: ")) << off;
  EXPECT_NE(std::string::npos, off.find(" 0 dropped (transmit queue full), 0 errors; ")) << off;
  EXPECT_NE(std::string::npos, off.find(" Mbit/s on the wire\n")) << off;
  EXPECT_EQ("", run("sleep 10ms")) << "a stopped run is not told again";
  const auto stats = lines(run("net stats eth0"));
  EXPECT_NE(std::string::npos, stats[1].find("dropped: down 0, queue full 0")) << stats[1];

  // A restart stops a run, saying so.
  run("net pktgen eth0 count 0");
  out.str("");
  con->leave_board();
  EXPECT_EQ(0u, out.str().find("net: pktgen on eth0 stopped at the restart after ")) << out.str();
  con->set_board(board());
}

TEST_F(NetCommandsTest, PacketGeneratorRefusesWithTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"net pktgen eth1", "error: net: no network interface 'eth1'\n"},
      {"net pktgen eth0", "error: net: eth0 is down (ifconfig eth0 up)\n"},
      {"net pktgen eth0 size 59", "error: net: bad size '59' (60 to 1514 bytes, without the FCS)\n"},
      {"net pktgen eth0 size 1515", "error: net: bad size '1515' (60 to 1514 bytes, without the FCS)\n"},
      {"net pktgen off", "error: net: pktgen is not running\n"},
      {"net pktgen eth0 rate 0",
       "error: net: bad rate '0' (line, or a percentage of line rate above 0 and at most 100)\n"},
      {"net pktgen eth0 rate 100.5",
       "error: net: bad rate '100.5' (line, or a percentage of line rate above 0 and at most 100)\n"},
      {"net pktgen eth0 count -1", "error: net: bad count '-1' (0 for no limit, or a number of frames)\n"},
      {"net pktgen eth0 dst 00:11", "error: net: bad address '00:11' (six hex bytes, 00:1b:21:aa:bb:cc)\n"},
  };
  for (const auto& [line, want] : cases) {
    bool ok = true;
    EXPECT_EQ(want, run(line, &ok)) << line;
    EXPECT_FALSE(ok) << line;
  }
  for (const char* line :
       {"net pktgen eth0 count", "net pktgen eth0 count 1 count 2", "net pktgen eth0 speed 1", "net pktgen off now"}) {
    bool ok = true;
    EXPECT_EQ(0u, run(line, &ok).find("error: net: usage: net pktgen IFACE [count N]")) << line;
    EXPECT_FALSE(ok) << line;
  }
  run("ifconfig eth0 up; sleep 2.5s");
  EXPECT_EQ(0u, run("net pktgen eth0 count 0").find("net: pktgen on eth0: "));
  EXPECT_EQ("error: net: already running on eth0 (net pktgen off stops it)\n", run("net pktgen eth0"));
  run("net pktgen off; net link down; sleep 2s");
  EXPECT_EQ("error: net: eth0 has no carrier (the link is down: net link)\n", run("net pktgen eth0"));
  // The interface going down ends a run, and the end is told.
  run("net link up; sleep 4s");
  EXPECT_EQ(0u, run("net pktgen eth0 count 0; sleep 20ms").find("net: pktgen on eth0: "));
  const std::string down = run("ifconfig eth0 down; sleep 10ms");
  EXPECT_NE(std::string::npos, down.find("net: pktgen on eth0 stopped (the interface went down) after 0.02")) << down;
}

TEST_F(NetCommandsTest, PacketGeneratorInHelpAndCompletion) {
  const std::string help = run("help net");
  EXPECT_NE(std::string::npos, help.find("\nnet pktgen IFACE [count N] [size BYTES] [rate PERCENT|line] [dst MAC] "
                                         "[src MAC]  the kernel's packet generator"))
      << help;
  EXPECT_NE(std::string::npos, help.find("\nnet pktgen [off] ")) << help;
  EXPECT_EQ(std::vector<std::string>{"pktgen"}, con->completions("net pk"));
  EXPECT_EQ(std::vector<std::string>{"eth0"}, con->completions("net pktgen e"));
  EXPECT_EQ(std::vector<std::string>{"rate"}, con->completions("net pktgen eth0 ra"));
  const auto rate = con->completions("net pktgen eth0 rate l");
  EXPECT_NE(std::find(rate.begin(), rate.end(), "line"), rate.end());
}

}  // namespace
}  // namespace board
