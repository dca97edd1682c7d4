// The kernel's commands: modules, the kernel log, device nodes and platform
// devices, registers, the register-access trace and injected faults.
#include "cli/command_groups.h"

#include <kernel/core.h>
#include <linux/fs.h>
#include <linux/platform_device.h>
#include <util/hex.h>

#include <algorithm>
#include <cstdio>
#include <deque>

namespace board {

namespace {

using Args = Console::Args;
// Upper end for N in fail_cmd, low enough that the cast from long long to unsigned there loses
// nothing. The error text there spells the number out, so change both together.
constexpr long long FAIL_NTH_MAX = 1'000'000;

// Words from the third on go to Board::insmod as they were typed, once their form is checked. A
// nonzero result counts as failure, and the message falls back to "failed" when err stays empty.
bool insmod_cmd(Console& c, const Args& a) {
  if (a.size() < 2) return c.usage_error();
  // All parameters are checked before anything is loaded, so a bad last word leaves the kernel
  // untouched. "=5" is refused for lack of a name, while "debug=" passes with an empty value.
  for (std::size_t i = 2; i < a.size(); ++i)
    if (a[i].find('=') == std::string::npos || a[i][0] == '=')
      return c.fail("bad parameter '" + a[i] + "' (PARAM=VALUE)");
  std::string err;
  const int r = c.board().insmod(a[1], {a.begin() + 2, a.end()}, &err);
  if (r)
    return c.fail(a[1] + ": " + (err.empty() ? "failed" : err) + " (" + std::to_string(r) + " " +
                  Console::errno_name(r) + ")");
  return true;
}

bool rmmod_cmd(Console& c, const Args& a) {
  if (a.size() != 2) return c.usage_error();
  std::string err;
  const int r = c.board().rmmod(a[1], &err);
  if (r)
    return c.fail(a[1] + ": " + (err.empty() ? "failed" : err) + " (" + std::to_string(r) + " " +
                  Console::errno_name(r) + ")");
  return true;
}

bool lsmod_cmd(Console& c, const Args& a) {
  if (a.size() != 1) return c.usage_error();
  // Holds only the name and count columns, and snprintf cuts a line that would overrun it. The
  // holders are streamed separately, so a long list of them is not cut.
  char buf[128];
  c.out() << "Module                       Used by\n";
  for (const auto& m : kernel::loaded_modules()) {
    std::string holders;
    // The comma goes in front of every holder but the first, giving "a,b" with no trailing
    // separator.
    for (const auto& h : m.holders) holders += (holders.empty() ? "" : ",") + h;
    std::snprintf(buf, sizeof buf, "%-28s %d", m.name.c_str(), m.refcount);
    c.out() << buf << (holders.empty() ? "" : " " + holders) << "\n";
  }
  return true;
}

bool ls_cmd(Console& c, const Args& a) {
  bool longf = false;
  std::size_t i = 1;
  if (i < a.size() && a[i] == "-l") {
    longf = true;
    ++i;
  }
  // Exactly one word must remain after the optional -l. The size test comes first because a[i]
  // does not exist for a bare "ls" (i is 1, size is 1) or for "ls -l" (i is 2, size is 2).
  if (i + 1 != a.size() || (a[i] != "/dev" && a[i] != "/dev/")) return c.usage_error();
  for (const auto& n : kernel::dev_nodes()) {
    if (longf) c.out() << "c " << MAJOR(n.devt) << "," << MINOR(n.devt) << " ";
    c.out() << n.path << "\n";
  }
  return true;
}

bool devices_cmd(Console& c, const Args& a) {
  if (a.size() != 1) return c.usage_error();
  for (platform_device* p : kernel::platform_devices()) {
    // A device without a driver, or whose driver has no name, shows "-", and both pointers are
    // tested before the name is read.
    c.out() << Console::device_label(p)
            << "  driver=" << (p->dev.driver && p->dev.driver->name ? p->dev.driver->name : "-");
    for (u32 i = 0; i < p->num_resources; ++i) {
      // A resource's end is its last address, not one past it, so the size is end - start + 1:
      // 0x1000 to 0x1fff prints as 0x1000. An interrupt keeps its number in start.
      const resource& r = p->resource[i];
      if (r.flags & IORESOURCE_MEM)
        c.out() << " mem=" << util::hex(r.start, 8) << "," << util::hex(r.end - r.start + 1, 1);
      else if (r.flags & IORESOURCE_IRQ) c.out() << " irq=" << r.start;
      else c.out() << " res=" << util::hex(r.start, 8) << "-" << util::hex(r.end, 8);
    }
    c.out() << "\n";
  }
  return true;
}

// `device del DEVICE`: the device leaves the platform bus (its driver's
// remove runs first), as platform_device_unregister does.
bool device_del(Console& c, const Args& a) {
  if (a.size() != 3) return c.usage_error({"del"});
  platform_device* p = Console::find_device(a[2]);
  if (!p) return c.fail("no platform device '" + a[2] + "' (see devices)");
  // The label is copied before the unregistration, as that may free the device. Nothing after the
  // call may use p.
  const std::string label = Console::device_label(p);
  long r = 0;
  // The unregistration is handed to the board's console as a function to start, not called from
  // here directly. "deleted" is printed only once console_call has returned true.
  if (!c.console_call(
          "device del",
          [&] {
            return c.board().console().start([p]() -> long {
              platform_device_unregister(p);
              return 0;
            });
          },
          &r))
    return false;
  c.out() << "device " << label << " deleted\n";
  return true;
}

bool device_cmd(Console& c, const Args& a) {
  // Tested ahead of the size check below because del has its own word count and usage text.
  if (a.size() >= 2 && a[1] == "del") return device_del(c, a);
  if (a.size() < 3 || a[1] != "add") return c.usage_error();
  const std::string& name = a[2];
  // The refused characters are the ones that separate words, options and paths, so a name stays a
  // single plain word of 1 to 64 characters.
  if (name.empty() || name.size() > 64 || name.find_first_of("=,/ ") != std::string::npos)
    return c.fail("bad device name '" + name + "'");
  // Stays -1 without an id= word, the value Linux uses for a device with no instance number. If
  // id= is repeated, the last one wins.
  int id = -1;
  std::vector<std::pair<u32, u32>> mems;
  std::vector<int> irqs;
  for (std::size_t i = 3; i < a.size(); ++i) {
    const std::string& w = a[i];
    // rfind with position 0 can only match at the start of the word, so this is a prefix test that
    // does not search the rest.
    if (w.rfind("id=", 0) == 0) {
      auto v = Console::parse_int(w.substr(3));
      if (!v || *v < -1 || *v > 9999) return c.fail("bad id '" + w + "' (-1 to 9999)");
      id = static_cast<int>(*v);
    } else if (w.rfind("mem=", 0) == 0) {
      // The first comma splits the word. In "mem=0x1000,0x100" it is at index 10, so START is the
      // 6 characters from index 4 and SIZE is all that follows the comma.
      const auto comma = w.find(',');
      if (comma == std::string::npos) return c.fail("bad '" + w + "' (mem=START,SIZE)");
      auto start = Console::parse_int(w.substr(4, comma - 4));
      auto size = Console::parse_int(w.substr(comma + 1));
      if (!start || !size || *start < 0 || *size <= 0 || *start > 0xFFFFFFFFll || *start + *size - 1 > 0xFFFFFFFFll)
        return c.fail("bad '" + w + "' (START and SIZE > 0 within 32 bits)");
      mems.emplace_back(static_cast<u32>(*start), static_cast<u32>(*size));
    } else if (w.rfind("irq=", 0) == 0) {
      auto v = Console::parse_int(w.substr(4));
      if (!v || *v < 0 || *v > 1023) return c.fail("bad '" + w + "' (irq=0..1023)");
      irqs.push_back(static_cast<int>(*v));
    } else {
      return c.fail("unknown device option '" + w + "'");
    }
    // Memory ranges and interrupts count together. The test runs after each option, so the
    // seventeenth resource ends the command before any device is created.
    if (mems.size() + irqs.size() > 16) return c.fail("too many resources (at most 16)");
  }
  platform_device* p = nullptr;
  long r = 0;
  // The started function works on this function's locals by reference, both its inputs and p, so
  // it must not run on after this function returns. It differs in this from device_del, which
  // captures its pointer by value.
  const bool ok = c.console_call(
      "device add",
      [&] {
        return c.board().console().start([&]() -> long {
          p = kernel::platform_device_create(name, id, mems, irqs);
          return p ? 0 : -ENOMEM;
        });
      },
      &r);
  if (!ok) return false;
  // Failure is recognised by the null pointer; the -ENOMEM left in r is not printed.
  if (!p) return c.fail("could not declare the device");
  c.out() << "device " << Console::device_label(p) << " added\n";
  return true;
}

// Builds the handler for both bind and unbind. The flag is captured by value because the handler
// is used long after this call has returned, and a[0] supplies the command's own name for the
// messages.
Console::Handler bind_cmd(bool bind) {
  return [bind](Console& c, const Args& a) {
    if (a.size() != 2) return c.usage_error();
    platform_device* p = Console::find_device(a[1]);
    if (!p) return c.fail("no platform device '" + a[1] + "' (see devices)");
    long r = 0;
    if (!c.console_call(
            a[0],
            [&] {
              return c.board().console().start(
                  [p, bind]() -> long { return bind ? kernel::device_bind(p) : kernel::device_unbind(p); });
            },
            &r))
      return false;
    // Here r is the kernel's own answer, unlike in the device commands, and it decides how the
    // command ends.
    return c.syscall_result(a[0] + " " + a[1], r);
  };
}

std::vector<std::string> device_labels(Console&, const Args&) {
  std::vector<std::string> labels;
  for (platform_device* p : kernel::platform_devices()) labels.push_back(Console::device_label(p));
  return labels;
}

// Reads one register, or writes it and then reads it back. The target is resolved to a RegInfo
// first, so the access uses the physical address and width found there, whichever way the register
// was named.
bool reg_cmd(Console& c, const Args& a) {
  if (a.size() != 2) return c.usage_error();
  std::string target = a[1];
  std::optional<std::uint32_t> value;
  // Only the first '=' splits the word. Without one, value stays empty and nothing is written.
  const auto eq = target.find('=');
  if (eq != std::string::npos) {
    auto v = Console::parse_int(target.substr(eq + 1));
    if (!v || *v < 0 || *v > 0xFFFFFFFFll) return c.fail("bad value '" + target.substr(eq + 1) + "'");
    value = static_cast<std::uint32_t>(*v);
    target = target.substr(0, eq);
  }
  Board::RegInfo info;
  // A number is tried before a name, so a target that parses as a number is never looked up by
  // name. An address outside 32 bits fails at once.
  if (auto addr = Console::parse_int(target)) {
    if (*addr < 0 || *addr > 0xFFFFFFFFll) return c.fail("bad address '" + target + "'");
    if (!c.board().reg_at(static_cast<std::uint32_t>(*addr), &info))
      return c.fail("no register at " + util::hex(static_cast<std::uint32_t>(*addr), 8));
  } else if (!c.board().reg_lookup(target, &info)) {
    return c.fail("unknown register '" + target + "'");
  }
  if (value) {
    // The width is in bytes: for a 1-byte register, 0x1ff >> 8 leaves 1 and is refused, while 0xff
    // leaves 0. Four-byte registers skip the test, since shifting a 32-bit value by 32 is
    // undefined.
    if (info.width < 4 && *value >> (8 * info.width))
      return c.fail("value does not fit the " + std::to_string(8 * info.width) + "-bit register");
    c.board().phys_write(info.phys, *value, info.width);
  }
  // A data port names the register its index port selects (what the read
  // below reaches).
  const std::string selected = c.board().selected_name(info.phys);
  // The read follows a write too, so the line shows what the register returns and not what was
  // typed. A register that reacts to being read therefore reacts to the write form as well.
  const std::uint32_t v = c.board().phys_read(info.phys, info.width);
  c.out() << (info.name.empty() ? util::hex(info.phys, 8) : info.name) << (selected.empty() ? "" : " " + selected)
          << " (" << util::hex(info.phys, 8) << ") = " << util::hex(v, int(info.width * 2)) << "\n";
  return true;
}

bool trace_cmd(Console& c, const Args& a) {
  twin::Trace& t = c.board().kernel().trace();
  if (a.size() == 2 && a[1] == "on") {
    t.set_enabled(true);
    return true;
  }
  if (a.size() == 2 && a[1] == "off") {
    t.set_enabled(false);
    return true;
  }
  if (a.size() == 2 && a[1] == "clear") {
    t.clear();
    return true;
  }
  if ((a.size() == 2 || a.size() == 3) && a[1] == "show") {
    std::string filter = a.size() == 3 ? a[2] : "";
    // A numeric filter is rewritten as 0x and eight lower-case digits, so 4096 and 0x1000 both
    // become "0x00001000". Other text goes to select as it is. The mask keeps the result at ten
    // characters, which fits buf.
    if (!filter.empty() && Console::parse_int(filter)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%08llx",
                    static_cast<unsigned long long>(*Console::parse_int(filter) & 0xFFFFFFFFll));
      filter = buf;
    }
    if (t.dropped) c.out() << "(" << t.dropped << " older entries dropped)\n";
    for (const auto& e : t.select(filter)) c.out() << twin::Trace::format(e) << "\n";
    return true;
  }
  return c.usage_error();
}

bool fail_cmd(Console& c, const Args& a) {
  twin::Faults& f = c.board().kernel().faults();
  if (a.size() == 1) {
    for (const auto& s : f.armed()) c.out() << s << "\n";
    return true;
  }
  // Handled before the service lookup, so "clear" with no further word is never taken for a
  // service. "fail clear 3" does reach the lookup.
  if (a.size() == 2 && a[1] == "clear") {
    f.clear();
    return true;
  }
  if (a.size() > 3) return c.usage_error();
  const auto& known = twin::Faults::services();
  // kzalloc is kmalloc's zeroing form and shares its fault counter.
  if (a[1] != "kzalloc" && std::find(known.begin(), known.end(), a[1]) == known.end()) {
    std::string list;
    for (const auto& s : known) list += (list.empty() ? "" : " ") + s;
    return c.fail("unknown service '" + a[1] + "' (" + list + ")");
  }
  // Without N, the very next call of the service is the one to fail.
  long long n = 1;
  if (a.size() == 3) {
    auto v = Console::parse_int(a[2]);
    if (!v || *v < 1 || *v > FAIL_NTH_MAX) return c.fail("bad N '" + a[2] + "' (1 to 1000000)");
    n = *v;
  }
  f.arm(a[1], static_cast<unsigned>(n));
  return true;
}

}  // namespace

// Turns the N of --boot into a count of boots back: with 3 kept, "-2" gives 2, and "-4" or "1"
// fails. On failure *back is left unset. The cast of kept to a signed type must come before the
// minus, or the negation would wrap.
bool boot_number(Console& c, const std::string& word, std::size_t kept, unsigned* back) {
  const auto v = Console::parse_int(word);
  if (!v || *v > 0 || *v < -static_cast<long long>(kept)) {
    if (kept == 0) return c.fail("no boot '" + word + "': only this boot (0) is known, the board has not restarted");
    return c.fail("no boot '" + word + "' (0 this boot, -1 to -" + std::to_string(kept) + " the earlier ones kept)");
  }
  *back = static_cast<unsigned>(-*v);
  return true;
}

namespace {

// Keeps the state that outlasts a single command: the place reached by dmesg expect and the logs
// of earlier boards. The dmesg handler captures this, so the group must live as long as the
// commands it hands out.
class KernelCommands final : public CommandGroup {
 public:
  std::vector<Command> commands() override {
    return {
        {"insmod", "insmod NAME [PARAM=VALUE]...", "load a kernel module", insmod_cmd, true,
         [](Console&, const Args&) { return kernel::available_modules(); }},
        {"rmmod", "rmmod NAME", "unload a kernel module", rmmod_cmd, true,
         [](Console&, const Args&) {
           std::vector<std::string> names;
           for (const auto& m : kernel::loaded_modules()) names.push_back(m.name);
           return names;
         }},
        {"lsmod", "lsmod", "list the loaded modules", lsmod_cmd, false, {}},
        {"dmesg",
         "dmesg [-c] | dmesg --boot N | dmesg expect TEXT [TIMEOUT]",
         "print the kernel log (-c: then clear it; --boot -1: the boot before the last restart), or wait for a line "
         "with TEXT (default 10 s)",
         [this](Console& c, const Args& a) { return dmesg(c, a); },
         false,
         {}},
        {"ls", "ls [-l] /dev", "list the device nodes (-l: with device numbers)", ls_cmd, false, {}},
        {"devices", "devices", "list the platform devices, resources and drivers", devices_cmd, false, {}},
        {"device", "device add NAME [id=N] [mem=START,SIZE]... [irq=N]... | device del DEVICE",
         "declare a platform device at run time, or take one away", device_cmd, true, device_labels},
        {"bind", "bind DEVICE", "probe a platform device with its driver", bind_cmd(true), true, device_labels},
        {"unbind", "unbind DEVICE", "remove a platform device from its driver", bind_cmd(false), true, device_labels},
        {"reg", "reg NAME|ADDRESS[=VALUE]", "print or write a register (by name or physical address)", reg_cmd, true,
         [](Console& c, const Args&) { return c.board().reg_names(); }},
        {"trace",
         "trace on|off|clear|show [REGISTER|ADDRESS]",
         "the register-access trace\n"
         "    time, context, register and value of each access of the kernel since `trace on`;\n"
         "    the console's own `reg` reads and writes are a debugger's and are not recorded",
         trace_cmd,
         false,
         {}},
        {"fail", "fail SERVICE [N] | fail clear | fail", "make the Nth next call of a kernel service fail", fail_cmd,
         false,
         [](Console&, const Args& words) {
           // Services and "clear" are offered only directly after the command word; once a second
           // word is there, the list is empty.
           std::vector<std::string> words_after;
           if (words.size() != 1) return words_after;
           words_after = twin::Faults::services();
           words_after.push_back("clear");
           return words_after;
         }},
    };
  }
  // The cursor indexes the old board's log lines and would skip the first lines of the new one.
  void new_board(Console&) override { dmesg_cursor_ = 0; }
  // The kernel log of a board that goes is kept for `dmesg --boot`.
  void leave_board(Console& c) override {
    boots_.push_back(c.board().kernel().log().dmesg());
    // The oldest log goes first, so the back of the queue remains the boot just before this one.
    if (boots_.size() > BOOTS_KEPT) boots_.pop_front();
  }

 private:
  static constexpr std::size_t BOOTS_KEPT = 8;
  bool dmesg(Console& c, const Args& a);
  std::size_t dmesg_cursor_ = 0;   // the log line after the last match of dmesg expect
  std::deque<std::string> boots_;  // the kernel logs of the boards before, the last one last
};

bool KernelCommands::dmesg(Console& c, const Args& a) {
  if (a.size() >= 2 && a[1] == "expect") {
    if (a.size() < 3 || a[2].empty()) return c.usage_error({"expect"});
    twin::ns_t timeout;
    if (!c.expect_timeout(a, 3, &timeout)) return false;
    // Lines after the last match (all of them after dmesg -c).
    std::size_t& cursor = dmesg_cursor_;
    const twin::KernelLog& log = c.board().kernel().log();
    std::size_t hit = 0;
    // Run repeatedly while waiting, so it fetches the lines anew each time and records the match
    // in hit for use after the wait.
    auto found = [&] {
      const auto& lines = log.lines();
      if (cursor > lines.size()) cursor = 0;
      for (std::size_t i = cursor; i < lines.size(); ++i)
        if (lines[i].text.find(a[2]) != std::string::npos) {
          hit = i;
          return true;
        }
      return false;
    };
    // The elapsed time given on failure is the board's time, not the host's.
    const twin::ns_t t0 = c.board().now();
    if (!c.wait_for(found, timeout)) {
      // On a timeout, the lines that were searched in vain are collected for the failure report.
      // The cursor does not move past them, so a later expect searches them again.
      std::string seen;
      const auto& lines = log.lines();
      for (std::size_t i = std::min(cursor, lines.size()); i < lines.size(); ++i) seen += lines[i].text + "\n";
      return c.expect_failed(a[2], c.board().now() - t0, seen);
    }
    // A match is used up: after a hit at index 4 the search resumes at 5, so expecting the same
    // text twice needs two lines.
    cursor = hit + 1;
    c.out() << twin::format_timestamp(log.lines()[hit].t) << " " << log.lines()[hit].text << "\n";
    return true;
  }
  if (a.size() == 3 && a[1] == "--boot") {
    unsigned back = 0;
    if (!boot_number(c, a[2], boots_.size(), &back)) return false;
    // boot_number has limited back to the number of logs kept, so the index is in range. With 3
    // kept, back 1 reads index 2, the latest, and back 3 reads index 0.
    c.out() << (back == 0 ? c.board().kernel().log().dmesg() : boots_[boots_.size() - back]);
    return true;
  }
  if (a.size() > 2 || (a.size() == 2 && a[1] != "-c")) return c.usage_error();
  c.out() << c.board().kernel().log().dmesg();
  // Cleared only after printing, or the text would be lost unseen.
  if (a.size() == 2) c.board().kernel().log().clear();
  return true;
}

}  // namespace

// The class is local to this file, so this is how the rest of the program gets one; the caller
// owns it.
std::unique_ptr<CommandGroup> kernel_commands() { return std::make_unique<KernelCommands>(); }

}  // namespace board
