// The resource ledger: what each module holds, for the checks at unload.
#include "impl.h"

#include <algorithm>

namespace kernel {

const char* res_name(Res r) {
  switch (r) {
    case Res::Memory: return "memory";
    case Res::Region: return "claimed region";
    case Res::Mapping: return "io mapping";
    case Res::Irq: return "interrupt";
    case Res::Timer: return "armed timer";
    case Res::Cdev: return "cdev";
    case Res::Class: return "class";
    case Res::ChrdevRegion: return "chrdev region";
    case Res::Device: return "device";
    case Res::Driver: return "driver";
    case Res::Netdev: return "network device";
    case Res::Clock: return "clock reference";
    case Res::ClockEnable: return "clock enable";
  }
  return "resource";
}

void ledger_add(Res kind, const void* key, ::module* owner, std::string what) {
  auto& I = KI();
  I.ledger[{kind, key}] = LedgerEntry{kind, key, owner, std::move(what)};
}

bool ledger_remove(Res kind, const void* key) { return KI().ledger.erase({kind, key}) > 0; }

const LedgerEntry* ledger_find(Res kind, const void* key) {
  auto& I = KI();
  auto it = I.ledger.find({kind, key});
  return it == I.ledger.end() ? nullptr : &it->second;
}

std::vector<LedgerEntry> ledger_of(::module* owner) {
  std::vector<LedgerEntry> out;
  for (const auto& [k, e] : KI().ledger)
    if (e.owner == owner) out.push_back(e);
  // Deterministic order for the reports.
  std::sort(out.begin(), out.end(), [](const LedgerEntry& a, const LedgerEntry& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.what < b.what;
  });
  return out;
}

}  // namespace kernel
