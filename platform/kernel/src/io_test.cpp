// ioremap windows, MMIO decoding to the bus, oopses and the register trace.
#include <gtest/gtest.h>

#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/irqflags.h>
#include <linux/module.h>
#include <soc/map.h>
#include <kernel/core.h>
#include <twin/bus.h>
#include <twin/kernel.h>
#include <twin/process.h>

#include <map>
#include <string>
#include <vector>

#include "ktest.h"

namespace ktest_io {
MODULE_DEFINE(ktest_io);
}

namespace {

constexpr u32 FAKE_BASE = 0x20000000;

// A register block with named registers R0 and R4; other offsets are plain
// memory without a name.
class FakeBlock : public twin::MmioDevice {
 public:
  std::uint32_t mmio_read(std::uint32_t off, unsigned width) override {
    log.push_back({off, width, false, regs[off]});
    return regs[off];
  }
  void mmio_write(std::uint32_t off, std::uint32_t v, unsigned width) override {
    log.push_back({off, width, true, v});
    regs[off] = v;
  }
  std::string reg_name(std::uint32_t off) const override { return off == 0 ? "R0" : off == 4 ? "R4" : ""; }
  bool repeat_is_quiet(std::uint32_t) const override { return quiet; }
  struct Access {
    u32 off;
    unsigned width;
    bool write;
    u32 v;
  };
  std::vector<Access> log;
  std::map<u32, u32> regs;
  bool quiet = false;
};

// A bank timing of 150 ns an access, 100 more for a 32-bit one.
class FakeTiming : public twin::BusTiming {
 public:
  std::int64_t access_ns(unsigned width) const override { return width == 4 ? 250 : 150; }
};

class IoTest : public ::testing::Test {
 protected:
  void SetUp() override { k.bus().attach(FAKE_BASE, 0x2000, &block, "FAKE"); }
  void expect_report(const std::string& needle) { reports.expect(needle); }
  iomem_ptr map(u32 phys, size_t n) {
    iomem_ptr v;
    p.call([&]() -> long {
      kernel::ModuleScope scope(&ktest_io::__this_module);
      v = ioremap(phys, n);
      return 0;
    });
    return v;
  }
  template <typename F>
  void run(F fn) {
    p.call([&]() -> long {
      fn();
      return 0;
    });
  }
  ktest::KernelReports reports;  // before the board: it outlives it
  twin::Kernel k{twin::Options{}};
  twin::Process& p = k.spawn("tester");
  FakeBlock block;
};

TEST_F(IoTest, WindowsArePageAlignedFromTheVmallocAreaWithAGuardPage) {
  const iomem_ptr a = map(FAKE_BASE + 4, 4);
  const iomem_ptr b = map(FAKE_BASE, 0x1001);
  EXPECT_EQ(0xC8800004u, a.bus);
  EXPECT_EQ(0xC8802000u, b.bus);  // one page for a, one guard page
  run([&] { iounmap(a); });
  EXPECT_EQ(0xC8800000u, map(FAKE_BASE, 4).bus);  // the freed range is reused
  u32 phys = 0;
  ASSERT_TRUE(kernel::virt_to_phys(b.bus + 0x1004, &phys));
  EXPECT_EQ(FAKE_BASE + 0x1004, phys);
  ASSERT_TRUE(kernel::virt_to_phys(soc::VA_GPIO + 0x834, &phys));
  EXPECT_EQ(soc::PA_GPIO + 0x834, phys);
  int fixed = 0;
  for (const auto& m : kernel::mappings()) fixed += m.fixed;
  EXPECT_EQ(3, fixed);
  const auto* e = kernel::ledger_find(kernel::Res::Mapping, reinterpret_cast<const void*>(uintptr_t(0xC8802000u)));
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(&ktest_io::__this_module, e->owner);
  k.faults().arm("ioremap");
  EXPECT_FALSE(map(FAKE_BASE, 4));
  EXPECT_FALSE(map(FAKE_BASE, 0));
}

TEST_F(IoTest, AccessesReachTheBlockWithTheirWidth) {
  const iomem_ptr r = map(FAKE_BASE, 0x100);
  run([&] {
    writel(0x12345678, r + 4);
    writew(0xbeef, r + 8);
    writeb(0x5a, r + 12);
    block.regs[0] = 0xa5;
    EXPECT_EQ(0xa5u, readb(r));
    const u16 words[3] = {1, 2, 3};
    __raw_writesw(r + 16, words, 3);
    u16 back[2];
    block.regs[20] = 7;
    __raw_readsw(r + 20, back, 2);
    EXPECT_EQ(7, back[0]);
    EXPECT_EQ(7, back[1]);
  });
  ASSERT_EQ(9u, block.log.size());
  EXPECT_EQ(4u, block.log[0].off);
  EXPECT_EQ(4u, block.log[0].width);
  EXPECT_EQ(2u, block.log[1].width);
  EXPECT_EQ(1u, block.log[2].width);
  EXPECT_FALSE(block.log[3].write);
  for (int i = 4; i < 7; ++i) {
    EXPECT_EQ(16u, block.log[i].off);
    EXPECT_EQ(u32(i - 3), block.log[i].v);
  }
  EXPECT_EQ(0x12345678u, block.regs[4]);
}

TEST_F(IoTest, UnmappedAccessesOops) {
  const iomem_ptr live = map(FAKE_BASE, 4);
  const iomem_ptr gone = map(FAKE_BASE + 0x100, 4);
  const iomem_ptr nothing_behind = map(0x50000000, 4);
  run([&] { iounmap(gone); });
  struct Case {
    u32 va;
    const char* why;
  };
  const Case cases[] = {
      {0xC0001000, "below every mapping"},
      {gone.bus, "after iounmap"},
      {nothing_behind.bus, "no model at the physical address"},
      {soc::VA_GPIO + soc::SZ_4K, "just past a fixed mapping"},
  };
  for (const Case& c : cases) {
    u32 v = 1;
    run([&] { v = readl(iomem_ptr(c.va)); });
    EXPECT_EQ(0u, v) << c.why;
    char addr[16];
    std::snprintf(addr, sizeof addr, "%08x", c.va);
    expect_report(std::string("paging request at virtual address ") + addr);
    EXPECT_TRUE(k.log().contains(std::string("Unable to handle kernel paging request at virtual address ") + addr))
        << c.why;
  }
  run([&] { writel(1, iomem_ptr(gone.bus)); });
  expect_report("(write)");
  EXPECT_TRUE(block.log.empty());
  run([&] { writel(9, live); });
  EXPECT_EQ(9u, block.regs[0]);
}

// An empty entry of the decode table, or one holding another address, is
// never taken for the address looked up, at any width: 0 and 1 (the keys
// empty entries hold), an address of slot 0 and the top of the address
// space oops, before and after the table holds used addresses.
TEST_F(IoTest, AddressesOfEmptyDecodeSlotsOopsAtEveryWidth) {
  const iomem_ptr live = map(FAKE_BASE, 0x100);
  u32 slot0 = 2;
  while (ksim_io::slot_index(slot0) != 0) ++slot0;
  const u32 addrs[] = {0, 1, slot0, 0xFFFFFFFF, 0xFFFFFFFC};
  for (int filled = 0; filled < 2; ++filled) {
    if (filled)
      run([&] {
        for (u32 off = 0; off < 0x100; off += 4) (void)readl(live + off);
      });
    for (const u32 va : addrs) {
      const iomem_ptr a(va);
      u32 got[3] = {7, 7, 7};
      run([&] { got[0] = readb(a); });
      run([&] { got[1] = readw(a); });
      run([&] { got[2] = readl(a); });
      run([&] { writeb(1, a); });
      run([&] { writew(1, a); });
      run([&] { writel(1, a); });
      char addr[16];
      std::snprintf(addr, sizeof addr, "%08x", va);
      for (const u32 v : got) EXPECT_EQ(0u, v) << addr;
      const std::string oops = std::string("Unable to handle kernel paging request at virtual address ") + addr;
      EXPECT_EQ(6u * (filled + 1), k.log().count(oops)) << addr;
    }
  }
  EXPECT_EQ(2u * 5 * 6, reports.size());
  reports.accept_all();
  EXPECT_EQ(0x100u / 4, block.log.size());
}

// Decoded addresses are cached: a change of the mappings or of the bus after
// an address was used must reach the new target, never the old one.
TEST_F(IoTest, AnAddressUsedBeforeItsWindowIsRemappedReachesTheNewTarget) {
  const iomem_ptr a = map(FAKE_BASE, 4);
  run([&] { writel(1, a); });
  run([&] { iounmap(a); });
  run([&] { writel(2, a); });  // nothing there now
  expect_report("paging request at virtual address c8800000");
  const iomem_ptr b = map(FAKE_BASE + 0x1000, 4);
  ASSERT_EQ(a.bus, b.bus);  // the same virtual address, another page behind it
  run([&] { writel(3, b); });
  ASSERT_EQ(2u, block.log.size());
  EXPECT_EQ(0u, block.log[0].off);
  EXPECT_EQ(0x1000u, block.log[1].off);
  EXPECT_EQ(3u, block.log[1].v);
}

TEST_F(IoTest, AnAddressUsedBeforeTheBusChangesReachesTheNewBlock) {
  const iomem_ptr r = map(FAKE_BASE, 0x100);
  run([&] { writel(1, r + 4); });
  k.bus().detach(&block);
  u32 v = 1;
  run([&] { v = readl(r + 4); });
  EXPECT_EQ(0u, v);
  expect_report("paging request at virtual address c8800004");
  FakeBlock other;
  other.regs[4] = 0x55;
  k.bus().attach(FAKE_BASE, 0x2000, &other, "OTHER");
  run([&] { v = readl(r + 4); });
  EXPECT_EQ(0x55u, v);
  EXPECT_EQ(1u, block.log.size());
  EXPECT_EQ(1u, other.log.size());
  k.bus().detach(&other);
}

// A block that takes 32-bit accesses only.
class WordBlock : public FakeBlock {
 public:
  twin::AccessSizes access_sizes() const override { return {twin::ACCESS_32, twin::ANY_OFFSET}; }
};

TEST(IoDecodeTest, ARefusedWidthAtAUsedAddressIsStillReportedAndNotMade) {
  ktest::KernelReports reports;
  twin::Kernel k{twin::Options{}};
  twin::Process& p = k.spawn("t");
  WordBlock block;
  k.bus().attach(FAKE_BASE, 0x1000, &block, "WORDS");
  block.regs[8] = 0x11223344;
  u32 word = 0, byte = 1;
  p.call([&]() -> long {
    const iomem_ptr r = ioremap(FAKE_BASE, 0x100);
    word = readl(r + 8);
    byte = readb(r + 8);
    writew(7, r + 8);
    iounmap(r);
    return 0;
  });
  EXPECT_EQ(0x11223344u, word);
  EXPECT_EQ(0u, byte);
  EXPECT_EQ(1u, block.log.size());
  EXPECT_EQ(0x11223344u, block.regs[8]);
  EXPECT_TRUE(k.log().contains("hw: WORDS: 8-bit read of offset 0x8 not made (aligned 32-bit accesses only; reads 0)"))
      << k.log().dmesg();
  EXPECT_TRUE(k.log().contains("hw: WORDS: 16-bit write 0x7 to offset 0x8 dropped (aligned 32-bit accesses only)"))
      << k.log().dmesg();
}

// The next board starts with nothing decoded: the same virtual and physical
// address reach that board's block.
TEST(IoDecodeTest, AnAddressUsedOnOneBoardReachesTheNextBoardsBlock) {
  std::uint32_t seen[2] = {0, 0};
  for (int board = 0; board < 2; ++board) {
    twin::Kernel k{twin::Options{}};
    twin::Process& p = k.spawn("t");
    FakeBlock block;
    block.regs[0] = 0x100u + board;
    k.bus().attach(FAKE_BASE, 0x1000, &block, "FAKE");
    p.call([&]() -> long {
      const iomem_ptr r = ioremap(FAKE_BASE, 4);
      seen[board] = readl(r);  // the same virtual address on both boards
      return 0;
    });
    EXPECT_EQ(1u, block.log.size());
  }
  EXPECT_EQ(0x100u, seen[0]);
  EXPECT_EQ(0x101u, seen[1]);
}

TEST_F(IoTest, BadIounmapIsABug) {
  run([&] { iounmap(iomem_ptr(0xC8900000)); });
  expect_report("bad iounmap");
  run([&] { iounmap(iomem_ptr(soc::VA_SROMC)); });
  EXPECT_EQ(2u, reports.size());
  expect_report("bad iounmap");
  run([&] { iounmap(iomem_ptr()); });  // NULL is fine
}

TEST_F(IoTest, TraceRecordsTimeContextRegisterValueAndWidth) {
  const iomem_ptr r = map(FAKE_BASE, 0x100);
  run([&] { writel(1, r + 4); });  // before tracing: not recorded
  k.trace().set_enabled(true);
  k.run_for(twin::ms(3));
  block.regs[0] = 0x77;
  run([&] {
    writel(0xabcd, r + 4);
    (void)readw(r);
    writeb(3, r + 8);
  });
  const auto& t = k.trace().entries();
  ASSERT_EQ(3u, t.size());
  EXPECT_EQ(twin::ms(3), t[0].t);
  EXPECT_EQ("tester", t[0].context);
  EXPECT_EQ("R4", t[0].reg);
  EXPECT_EQ(FAKE_BASE + 4, t[0].phys);
  EXPECT_EQ(0xabcdu, t[0].value);
  EXPECT_EQ(4u, t[0].width);
  EXPECT_TRUE(t[0].write);
  EXPECT_EQ("R0", t[1].reg);
  EXPECT_EQ(0x77u, t[1].value);
  EXPECT_EQ(2u, t[1].width);
  EXPECT_FALSE(t[1].write);
  EXPECT_EQ("0x20000008", t[2].reg);  // no register name at that offset
}

// The single and the repeated accessors at addresses used before the trace
// is turned on are recorded, each access of a block too, and nothing is
// once it is off again.
TEST_F(IoTest, TraceTurnedOnAndOffAtUsedAddresses) {
  const iomem_ptr r = map(FAKE_BASE, 0x100);
  u16 buf[3] = {1, 2, 3};
  auto accesses = [&] {
    writel(5, r + 4);
    (void)readb(r);
    writesw(r + 8, buf, 3);
    readsw(r + 8, buf, 3);
  };
  run(accesses);
  EXPECT_TRUE(k.trace().entries().empty());
  k.trace().set_enabled(true);
  run(accesses);
  ASSERT_EQ(8u, k.trace().entries().size());
  EXPECT_EQ("R4", k.trace().entries()[0].reg);
  EXPECT_EQ("R0", k.trace().entries()[1].reg);
  for (unsigned i = 2; i < 8; ++i) {
    EXPECT_EQ(FAKE_BASE + 8, k.trace().entries()[i].phys);
    EXPECT_EQ(i < 5, k.trace().entries()[i].write);
  }
  k.trace().set_enabled(false);
  const std::size_t seen = block.log.size();
  run(accesses);
  EXPECT_EQ(8u, k.trace().entries().size());
  EXPECT_EQ(seen + 8, block.log.size());  // made all the same
}

TEST(IoCostTest, BusCostAdvancesTheClockOnlyWhenOn) {
  for (bool cost : {false, true}) {
    twin::Options o;
    o.bus_cost = cost;
    twin::Kernel k(o);
    twin::Process& p = k.spawn("t");
    FakeBlock block;
    FakeTiming timing;
    k.bus().attach(FAKE_BASE, 0x1000, &block, "FAKE", &timing);
    twin::ns_t spent = -1;
    p.call([&]() -> long {
      const iomem_ptr r = ioremap(FAKE_BASE, 4);
      const twin::ns_t t0 = k.now();
      for (int i = 0; i < 10; ++i) writel(i, r);
      spent = k.now() - t0;
      iounmap(r);
      return 0;
    });
    EXPECT_EQ(cost ? 2500 : 0, spent);
  }
}

// A single access that costs bus time is charged inline when no event falls
// due in it and through the engine otherwise: the events run at the same
// times after the same accesses, and interrupts are taken at the same
// preemption points, as when every access takes the out-of-line path (the
// trace makes them so). Events at, just before and just after access ends,
// inside an access, at the start; some raise an interrupt whose handler makes
// a charged access of its own, one empties the decode table (as a write of
// the bank timing does).
TEST(IoCostTest, SingleAccessesAreChargedInlineAsOnTheSlowPath) {
  struct Event {
    twin::ns_t at;  // after the first access's start
    enum { Poke, Interrupt, Redecode } what;
  };
  struct Case {
    const char* what;
    std::vector<Event> events;
  };
  // The accesses: 150, 250, 150, 150, 250, 150, 250, 150 ns (16-bit 150, 32-bit 250).
  const Case cases[] = {
      {"no event", {}},
      {"at access ends", {{150, Event::Poke}, {400, Event::Interrupt}, {1500, Event::Poke}}},
      {"around access ends",
       {{149, Event::Interrupt}, {151, Event::Poke}, {399, Event::Poke}, {401, Event::Interrupt}}},
      {"inside accesses, interrupts back to back",
       {{1, Event::Interrupt}, {2, Event::Interrupt}, {700, Event::Interrupt}}},
      {"at the start", {{0, Event::Interrupt}, {0, Event::Poke}}},
      {"the table emptied", {{300, Event::Redecode}, {551, Event::Interrupt}, {1000, Event::Redecode}}},
      {"after the last", {{1500, Event::Interrupt}, {3000, Event::Poke}}},
  };
  constexpr unsigned IRQ = 100;
  struct Seen {
    std::vector<std::pair<twin::ns_t, std::size_t>> events, handled;  // time, accesses made by then
    twin::ns_t end = 0;
    std::vector<u32> read;
    bool operator==(const Seen&) const = default;
  };
  struct Ctx {
    twin::Kernel* k;
    FakeBlock* block;
    iomem_ptr r;
    twin::ns_t t0;
    Seen* seen;
  };
  auto run = [](const Case& c, bool trace) {
    twin::Options o;
    o.bus_cost = true;
    twin::Kernel k(o);
    twin::Process& p = k.spawn("t");
    FakeBlock block;
    FakeTiming timing;
    k.bus().attach(FAKE_BASE, 0x1000, &block, "FAKE", &timing);
    k.trace().set_enabled(trace);
    Seen seen;
    Ctx ctx{&k, &block, iomem_ptr(), 0, &seen};
    irq_handler_t handler = [](int, void* cookie) -> irqreturn_t {
      auto* x = static_cast<Ctx*>(cookie);
      x->seen->handled.push_back({x->k->now() - x->t0, x->block->log.size()});
      writew(0x77, x->r + 8);  // charged too, inside the handler
      x->k->irq_set_level(IRQ, false);
      return IRQ_HANDLED;
    };
    p.call([&]() -> long {
      ctx.r = ioremap(FAKE_BASE, 16);
      if (request_irq(IRQ, handler, 0, "cost", &ctx)) return -1;
      ctx.t0 = k.now();
      for (const Event& e : c.events)
        k.events().at(ctx.t0 + e.at, [&, e] {
          seen.events.push_back({k.now() - ctx.t0, block.log.size()});
          if (e.what == Event::Poke) block.regs[4] += u32(e.at) + 1;  // the model's state moves between accesses
          if (e.what == Event::Interrupt) k.irq_set_level(IRQ, true);
          if (e.what == Event::Redecode) twin::decode_changed();
        });
      const iomem_ptr r = ctx.r;
      writew(1, r);
      seen.read.push_back(readl(r + 4));
      seen.read.push_back(readw(r + 4));
      writew(2, r);
      writel(3, r + 4);
      seen.read.push_back(readb(r + 4));
      seen.read.push_back(readl(r));
      writew(4, r + 4);
      seen.end = k.now() - ctx.t0;
      free_irq(IRQ, &ctx);
      iounmap(r);
      return 0;
    });
    return seen;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Seen inline_charged = run(c, false), slow = run(c, true);
    EXPECT_EQ(slow, inline_charged);
    EXPECT_EQ(slow.events, inline_charged.events);
    EXPECT_EQ(slow.handled, inline_charged.handled);
    std::size_t interrupts = 0;
    for (const Event& e : c.events) interrupts += e.what == Event::Interrupt && e.at <= 1500;
    EXPECT_EQ(interrupts > 0, !inline_charged.handled.empty()) << "an interrupt raised meanwhile is taken";
    // The accesses' bus time; a handler's time (its entry and its access)
    // on top, where it does not fall inside an access's own wait.
    if (inline_charged.handled.empty()) EXPECT_EQ(1500, inline_charged.end);
    else EXPECT_GT(inline_charged.end, 1500);
  }
}

// A block transfer that costs bus time is charged at once up to the next
// event and a word at a time around it: the events run at their times, after
// the same accesses, as when every access is made and charged on its own
// (the trace makes them so), and the clock ends at the same time. Events
// due at, just before and just after word boundaries, inside the first and
// the last word, at the start and after the end, with interrupts on or off;
// each event changes what the block reads next.
TEST(IoCostTest, BlockTransfersAreChargedAsTheirWordsOneByOne) {
  struct Case {
    const char* what;
    std::vector<twin::ns_t> events;  // after the block's start
    bool write;
    bool irqs_off;
  };
  const Case cases[] = {
      {"no event", {}, false, false},
      {"at word ends", {150, 300, 1500}, false, false},
      {"around word ends", {149, 151, 299, 301, 1499, 1501}, true, false},
      {"inside the first and the last word", {1, 1351}, false, false},
      {"at the start", {0}, true, false},
      {"many, interrupts off", {10, 20, 30, 700, 701, 702, 1200}, false, true},
      {"after the block", {1650, 5000}, true, false},
  };
  constexpr int WORDS = 10;
  struct Seen {
    std::vector<std::pair<twin::ns_t, std::size_t>> events;  // time, accesses made by then
    twin::ns_t end = 0;
    std::vector<u32> read;
    std::map<u32, u32> regs;
    bool operator==(const Seen&) const = default;
  };
  auto run = [](const Case& c, bool trace) {
    twin::Options o;
    o.bus_cost = true;
    twin::Kernel k(o);
    twin::Process& p = k.spawn("t");
    FakeBlock block;
    block.quiet = true;
    FakeTiming timing;
    k.bus().attach(FAKE_BASE, 0x1000, &block, "FAKE", &timing);
    block.regs[12] = 0x1000;
    k.trace().set_enabled(trace);
    Seen seen;
    p.call([&]() -> long {
      const iomem_ptr r = ioremap(FAKE_BASE, 16);
      u16 words[WORDS];
      for (int i = 0; i < WORDS; ++i) words[i] = u16(0x100 + i);
      const twin::ns_t t0 = k.now();
      for (twin::ns_t e : c.events)
        k.events().at(t0 + e, [&, e] {
          seen.events.push_back({k.now() - t0, block.log.size()});
          block.regs[12] += u32(e);  // the model's state moves under the block
        });
      unsigned long flags = 0;
      if (c.irqs_off) local_irq_save(flags);
      if (c.write) {
        writesw(r + 12, words, WORDS);
      } else {
        readsw(r + 12, words, WORDS);
        seen.read.assign(words, words + WORDS);
      }
      if (c.irqs_off) local_irq_restore(flags);
      seen.end = k.now() - t0;
      iounmap(r);
      return 0;
    });
    seen.regs = block.regs;
    return seen;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Seen block = run(c, false), one_by_one = run(c, true);
    EXPECT_EQ(one_by_one.end, block.end);
    EXPECT_EQ(one_by_one.events, block.events);
    EXPECT_EQ(one_by_one.read, block.read);
    EXPECT_EQ(one_by_one.regs, block.regs);
    EXPECT_EQ(WORDS * 150, block.end);
  }
}

}  // namespace
