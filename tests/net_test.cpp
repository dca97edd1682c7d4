// The board on a network (tavrel-sim --net): the board's stack in a network
// namespace joined to the driver's eth0, host tools in the LAN namespace at
// the far end of the cable. Every frame here crosses the driver, the chip
// model, the wire and the link partner. The namespaces are the twin's own
// (made and removed by each run); nothing reaches the host's network.
#include <gtest/gtest.h>

#include "tests/support/host.h"
#include "world/netns.h"

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::count;

// Why the host cannot make the namespaces ("" when it can).
const std::string& no_net() {
  static const std::string why = world::NetNamespaces::unavailable();
  return why;
}
#define REQUIRE_NET() \
  if (!no_net().empty()) GTEST_SKIP() << "network namespaces cannot be made here: " << no_net()

// Board and LAN programs of the scenarios (python3, standard library).
const char* const kUdpEcho = R"(import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", int(sys.argv[1])))
print("listening", flush=True)
while True:
    d, a = s.recvfrom(2048)
    s.sendto(d.upper(), a)
)";
const char* const kUdpAsk = R"(import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 5555))
s.settimeout(10)
for word in sys.argv[3:]:
    s.sendto(word.encode(), (sys.argv[1], int(sys.argv[2])))
    d, a = s.recvfrom(2048)
    print(d.decode(), a[0])
)";
const char* const kJoin = R"(import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack("4s4s", socket.inet_aton(sys.argv[1]), socket.inet_aton("192.168.1.10")))
print("joined", flush=True)
time.sleep(1000)
)";
// Sends N bytes of a fixed pattern to HOST:PORT, then prints "sent".
const char* const kSend = R"(import socket, sys
n = int(sys.argv[3])
s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
print("connected", flush=True)
block = bytes(range(256)) * 256
left = n
while left:
    k = min(left, len(block))
    s.sendall(block[:k])
    left -= k
s.shutdown(socket.SHUT_WR)
s.recv(1)
print("sent", flush=True)
)";
// Takes one connection on PORT, writes the sha256 of what came and its
// length to FILE.
const char* const kTake = R"(import hashlib, socket, sys
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("0.0.0.0", int(sys.argv[1])))
l.listen(1)
l.settimeout(60)
c, a = l.accept()
c.settimeout(60)
h = hashlib.sha256()
n = 0
while True:
    d = c.recv(65536)
    if not d:
        break
    h.update(d)
    n += len(d)
open(sys.argv[2], "w").write("%d %s\n" % (n, h.hexdigest()))
c.close()
)";

// The output with the IPv4 identification and header checksum of each
// listed frame masked: the host's stack draws the identification at random
// (per socket), so those two fields are all that may differ between runs.
std::string without_ip_ids(const std::string& out) {
  static const std::regex ipv4(
      "( bytes: (?:[0-9a-f]{2} ){12}08 00 (?:[0-9a-f]{2} ){4})[0-9a-f]{2} [0-9a-f]{2}((?: [0-9a-f]{2}){4}) "
      "[0-9a-f]{2} [0-9a-f]{2}");
  return std::regex_replace(out, ipv4, "$1.. ..$2 .. ..");
}

class BoardNet : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavrel-net-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "root");
    for (auto [name, text] : {std::pair{"echo.py", kUdpEcho},
                              {"ask.py", kUdpAsk},
                              {"join.py", kJoin},
                              {"send.py", kSend},
                              {"take.py", kTake}})
      testsupport::put(dir_ / name, text);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs `script` on a --net board; standard output, standard error apart.
  testsupport::CommandResult run(const std::string& script, const std::string& opts = "") {
    testsupport::put(dir_ / "script", script);
    // A bound: a scenario that hangs ends instead of the test run.
    const std::string cmd = "cd " + dir_.string() + " && TMPDIR=" + dir_.string() + " timeout 120 " + TAVREL_SIM +
                            " --net " + opts + " --root " + (dir_ / "root").string() + " run script </dev/null 2>" +
                            (dir_ / "stderr").string();
    last_ = testsupport::run_command(cmd);
    return last_;
  }
  std::string err() const { return testsupport::slurp(dir_ / "stderr"); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  testsupport::CommandResult last_;
};

#define EXPECT_OK(r) EXPECT_EQ((r).status, 0) << (r).out << err()

TEST_F(BoardNet, PingBothWays) {
  REQUIRE_NET();
  const auto r =
      run("dmesg expect \"link up\"\n"
          "lan exec ping -c 3 -i 0.2 -W 5 192.168.1.10\n"
          "exec ping -c 3 -i 0.2 -W 5 192.168.1.1\n"
          "net stats eth0\n");
  EXPECT_OK(r);
  EXPECT_EQ(count(r.out, "3 packets transmitted, 3 received, 0% packet loss"), 2u) << r.out;
  // Each echo and its answer crossed the driver: 6 requests and 6 replies
  // (and the ARP exchanges) each way.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("eth0: rx_packets (\\d+) .* tx_packets (\\d+)"))) << r.out;
  EXPECT_GE(std::stoi(m[1]), 6);
  EXPECT_GE(std::stoi(m[2]), 6);
}

// ARP and UDP, a board program answering a LAN program: the same seed gives
// the same output, frame times included, however the host schedules the
// programs and the namespaces.
TEST_F(BoardNet, UdpEchoIsTheSameForASeed) {
  REQUIRE_NET();
  const std::string script =
      "dmesg expect \"link up\"\n"
      "spawn python3 " +
      path("echo.py") +
      " 7000\n"
      "output expect 102 listening\n"
      "lan exec python3 " +
      path("ask.py") +
      " 192.168.1.10 7000 hello tavrel board\n"
      "time\n"
      "net wire 16\n"
      "net stats\n";
  const auto a = run(script);
  EXPECT_OK(a);
  EXPECT_NE(a.out.find("HELLO 192.168.1.10\nTAVREL 192.168.1.10\nBOARD 192.168.1.10\nexit status 0\n"),
            std::string::npos)
      << a.out;
  const auto b = run(script);
  EXPECT_OK(b);
  EXPECT_EQ(without_ip_ids(a.out), without_ip_ids(b.out));
}

TEST_F(BoardNet, TcpTransferOfSomeMegabytesArrivesWhole) {
  REQUIRE_NET();
  // A file served by a board program, fetched from the LAN side.
  std::string blob(3 << 20, '\0');
  std::uint32_t x = 12345;
  for (char& ch : blob) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  testsupport::put(dir_ / "root" / "blob", blob);
  const std::string want = testsupport::run_command("sha256sum " + path("root/blob")).out.substr(0, 64);
  const auto r =
      run("dmesg expect \"link up\"\n"
          "spawn python3 -m http.server 8080 --bind 192.168.1.10\n"
          "output expect 102 \"Serving HTTP\"\n"
          "lan exec sh -c \"curl -s --max-time 60 http://192.168.1.10:8080/blob | sha256sum\"\n");
  EXPECT_OK(r);
  EXPECT_NE(r.out.find(want + "  -"), std::string::npos) << r.out;
}

// The link goes away in the middle of a board-to-LAN transfer and comes
// back: TCP carries on, and every byte arrives once.
TEST_F(BoardNet, LinkDownAndUpInTheMiddleOfATransfer) {
  REQUIRE_NET();
  const std::string got = path("got");
  const auto r =
      run("dmesg expect \"link up\"\n"
          "lan spawn python3 " +
          path("take.py") + " 9000 " + got +
          "\n"
          "lan exec sh -c \"for i in 1 2 3 4 5 6 7 8 9 10; do ss -ltn | grep -q :9000 && exit 0; "
          "sleep 0.2; done; exit 1\"\n"
          "spawn python3 " +
          path("send.py") +
          " 192.168.1.1 9000 4000000\n"
          "output expect 102 connected 20s\n"
          "sleep 100ms\n"
          "net link down\n"
          "sleep 1s\n"
          "net link up\n"
          "dmesg expect \"link up\" 10s\n"
          "output expect 102 sent 60s\n"
          "net stats\n");
  EXPECT_OK(r);
  // Frames were lost while the cable was out: the transfer was under way.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("chip: tx \\d+ frames \\d+ bytes, lost without link (\\d+)")))
      << r.out;
  EXPECT_GT(std::stoi(m[1]), 0) << r.out;
  for (int i = 0; i < 50 && !fs::exists(got); ++i) usleep(100'000);
  std::string pattern;
  for (int i = 0; i < 256; ++i) pattern += static_cast<char>(i);
  std::string all;
  while (all.size() < 4000000) all += pattern;
  all.resize(4000000);
  testsupport::put(dir_ / "want", all);
  const std::string want = testsupport::run_command("sha256sum " + path("want")).out.substr(0, 64);
  EXPECT_EQ(testsupport::slurp(got), "4000000 " + want + "\n");
}

// Joins and leaves of a board program's socket reach the driver's
// multicast list and the chip's hash table.
TEST_F(BoardNet, MulticastJoinOfABoardProgramSetsTheChipsHash) {
  REQUIRE_NET();
  const auto r =
      run("dmesg expect \"link up\"\n"
          "net filter\n"
          "spawn python3 " +
          path("join.py") +
          " 239.1.2.3\n"
          "output expect 102 joined\n"
          "sleep 20ms\n"
          "ip maddr show eth0\n"
          "net filter\n"
          "kill 102 KILL\n"
          "sleep 20ms\n"
          "ip maddr show eth0\n"
          "net filter\n");
  EXPECT_OK(r);
  const std::regex filter("chip filter: RCR 0x.. .*; MAR ([0-9a-f ]+)\n");
  std::vector<std::string> mar;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), filter), end; it != end; ++it) mar.push_back((*it)[1]);
  ASSERT_EQ(mar.size(), 3u) << r.out;
  EXPECT_NE(mar[0], mar[1]) << "the join did not reach the hash table\n" << r.out;
  EXPECT_EQ(mar[0], mar[2]) << "the leave did not reach the hash table\n" << r.out;
  EXPECT_EQ(count(r.out, "01:00:5e:01:02:03"), 1u) << r.out;
}

// Interface requests made in the board's namespace reach the driver, and
// the console's commands act on the same interface.
TEST_F(BoardNet, InterfaceControlIsOneInterface) {
  REQUIRE_NET();
  struct Case {
    const char* commands;
    std::vector<const char*> expect;
  };
  const Case cases[] = {
      // Down in the namespace: the driver's stop; up: its open, and the
      // first link check again.
      {"exec ip link set dev eth0 down\nifconfig eth0\nexec ip link set dev eth0 up\n",
       {"          BROADCAST MULTICAST  MTU:1500", "eth0: link down\n"}},
      {"exec ip link set dev eth0 promisc on\nifconfig eth0\n",
       {"device eth0 entered promiscuous mode", "UP BROADCAST RUNNING PROMISC MULTICAST"}},
      {"exec ip link set dev eth0 allmulticast on\nifconfig eth0\n", {"UP BROADCAST RUNNING ALLMULTI MULTICAST"}},
      // The console's ifconfig is the namespace's.
      {"ifconfig eth0 promisc\nexec ip -o link show dev eth0\n", {"PROMISC,UP,LOWER_UP"}},
      {"ip maddr add eth0 01:00:5e:7f:00:09\nexec ip maddr show dev eth0\nip maddr show eth0\n",
       {"link  01:00:5e:7f:00:09 static\n", "link  01:00:5e:7f:00:09 users 1"}},
      // The PHY's link is the namespace's carrier.
      {"net link down\ndmesg expect \"link down\"\nexec ip -o link show dev eth0\n", {"NO-CARRIER"}},
  };
  for (const Case& c : cases) {
    const auto r = run(std::string("dmesg expect \"link up\"\n") + c.commands);
    EXPECT_OK(r) << c.commands;
    for (const char* e : c.expect) EXPECT_NE(r.out.find(e), std::string::npos) << c.commands << "\n" << r.out;
  }
}

TEST_F(BoardNet, TheBoardsAddressChangesAtRunTime) {
  REQUIRE_NET();
  const auto r =
      run("dmesg expect \"link up\"\n"
          "ifconfig eth0 192.168.1.20\n"
          "ifconfig eth0\n"
          "lan exec ping -c 1 -W 3 192.168.1.20\n"
          "!lan exec ping -c 1 -W 1 192.168.1.10\n"
          "exec ip addr add 192.168.1.30/24 dev eth0\n"
          "lan exec ping -c 1 -W 3 192.168.1.30\n");
  EXPECT_OK(r);
  EXPECT_NE(r.out.find("inet addr:192.168.1.20  Mask:255.255.255.0"), std::string::npos) << r.out;
  EXPECT_EQ(count(r.out, "1 packets transmitted, 1 received"), 2u) << r.out;
  EXPECT_EQ(count(r.out, "1 packets transmitted, 0 received"), 1u) << r.out;
}

// Without root: the namespaces are made inside a user namespace of the
// twin's, and the same traffic flows.
TEST_F(BoardNet, AnOrdinaryUsersBoardIsOnANetworkToo) {
  REQUIRE_NET();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  for (const fs::path& d : {dir_, dir_ / "root"}) ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
  testsupport::put(dir_ / "script",
                   "dmesg expect \"link up\"\n"
                   "lan exec ping -c 2 -i 0.2 -W 5 192.168.1.10\n"
                   "exec ping -c 2 -i 0.2 -W 5 192.168.1.1\n"
                   "spawn python3 " +
                       path("echo.py") +
                       " 7000\n"
                       "output expect 103 listening\n"
                       "lan exec python3 " +
                       path("ask.py") + " 192.168.1.10 7000 unprivileged\n");
  const auto r = testsupport::run_command(
      "cd " + dir_.string() + " && setpriv --reuid=65534 --regid=65534 --clear-groups env TMPDIR=" + dir_.string() +
      " timeout 120 " TAVREL_SIM " --net --root " + (dir_ / "root").string() + " run script </dev/null 2>&1");
  if (r.out.find("--net: cannot make a network namespace") != std::string::npos)
    GTEST_SKIP() << "this host gives an ordinary user no namespaces: " << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(count(r.out, "2 packets transmitted, 2 received, 0% packet loss"), 2u) << r.out;
  EXPECT_NE(r.out.find("UNPRIVILEGED 192.168.1.10"), std::string::npos) << r.out;
}

// The real-time shell: `tavrel-sim lan` reaches the board from another
// terminal, an attached program is on the board's network, and a TCP
// transfer runs in real time.
TEST_F(BoardNet, TheShellsBoardIsReachedFromOtherTerminals) {
  REQUIRE_NET();
  const std::string name = "net-test-" + std::to_string(getpid());
  const std::string env = "TMPDIR=" + dir_.string() + " XDG_RUNTIME_DIR=" + dir_.string() + " ";
  FILE* shell = popen(("cd " + dir_.string() + " && " + env + "timeout 120 " TAVREL_SIM " --net --name " + name +
                       " --root " + (dir_ / "root").string() + " shell >" + path("shell.out") + " 2>&1")
                          .c_str(),
                      "w");
  ASSERT_NE(shell, nullptr);
  std::fputs("dmesg expect \"link up\"\nspawn python3 -m http.server 8080 --bind 192.168.1.10\n", shell);
  std::fflush(shell);
  for (int i = 0; i < 100 && testsupport::slurp(dir_ / "shell.out").find("pid 102") == std::string::npos; ++i)
    usleep(100'000);
  usleep(500'000);
  std::string blob(1 << 20, 'x');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7 + i / 251);
  testsupport::put(dir_ / "root" / "blob", blob);
  const std::string want = testsupport::run_command("sha256sum " + path("root/blob")).out.substr(0, 64);
  const std::string sim = env + TAVREL_SIM;
  const auto ping = testsupport::run_command(sim + " lan --board " + name + " -- ping -c 2 -i 0.2 -W 5 192.168.1.10");
  const auto fetch = testsupport::run_command(
      sim + " lan --board " + name + " -- sh -c 'curl -s --max-time 30 http://192.168.1.10:8080/blob | sha256sum'");
  const auto attached = testsupport::run_command(sim + " attach --board " + name + " -- ip -o -4 addr show");
  std::fputs("exit\n", shell);
  pclose(shell);
  EXPECT_NE(ping.out.find("2 packets transmitted, 2 received"), std::string::npos) << ping.out;
  EXPECT_NE(fetch.out.find(want + "  -"), std::string::npos) << fetch.out << testsupport::slurp(dir_ / "shell.out");
  // The board's eth0, not the host's interfaces.
  EXPECT_NE(attached.out.find("eth0    inet 192.168.1.10/24"), std::string::npos) << attached.out;
  const auto none = testsupport::run_command(sim + " lan --board " + name + "-gone -- true 2>&1");
  EXPECT_EQ(none.status, 2) << none.out;
}

// Other addresses, and what --net says about bad ones.
TEST_F(BoardNet, AddressOptions) {
  REQUIRE_NET();
  auto r = run("dmesg expect \"link up\"\nifconfig eth0\nlan exec ping -c 1 -W 3 10.9.0.2\n",
               "--net-board 10.9.0.2 --net-lan 10.9.0.1 --net-prefix 16");
  EXPECT_OK(r);
  EXPECT_NE(r.out.find("> ifconfig eth0 10.9.0.2 netmask 255.255.0.0 up"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 packets transmitted, 1 received"), std::string::npos) << r.out;
  r = run("time\n", "--net-board 10.9.0.2 --net-lan 10.8.0.1");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(err().find("--net: the board's and the LAN side's addresses are on different networks"), std::string::npos)
      << err();
}

}  // namespace
