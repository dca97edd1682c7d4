// Fault injection: the Nth next call of a named kernel service fails.
#include "impl.h"

#include <algorithm>

namespace twin {

namespace {
std::string canonical(const std::string& s) {
  // kzalloc is kmalloc with zeroing: one allocator service.
  if (s == "kzalloc") return "kmalloc";
  return s;
}
}  // namespace

const std::vector<std::string>& Faults::services() {
  static const std::vector<std::string> names = {"kmalloc",
                                                 "alloc_chrdev_region",
                                                 "class_create",
                                                 "cdev_add",
                                                 "device_create",
                                                 "request_mem_region",
                                                 "ioremap",
                                                 "request_irq",
                                                 "clk_get",
                                                 "alloc_etherdev",
                                                 "register_netdev",
                                                 "dev_alloc_skb",
                                                 "platform_driver_register"};
  return names;
}

void Faults::arm(const std::string& service, unsigned nth) {
  armed_.push_back({canonical(service), nth == 0 ? 1u : nth});
}

void Faults::clear() { armed_.clear(); }

bool Faults::armed_fail(const char* service) {
  bool fail = false;
  for (auto it = armed_.begin(); it != armed_.end();) {
    if (it->service == service && --it->countdown == 0) {
      fail = true;
      it = armed_.erase(it);
    } else {
      ++it;
    }
  }
  return fail;
}

std::vector<std::string> Faults::armed() const {
  std::vector<std::string> out;
  for (const auto& a : armed_) out.push_back(a.service + " " + std::to_string(a.countdown));
  return out;
}

}  // namespace twin
