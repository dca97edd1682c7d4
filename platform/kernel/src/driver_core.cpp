// The driver model: the platform bus, device classes and class devices.
//
// Platform bus. Devices and drivers are kept in registration order. A
// driver binds, at its registration, every unbound device of its name in
// device registration order; a device registered later binds to the first
// registered driver of its name whose probe accepts it. probe and remove run
// under the driver's module. A probe that fails leaves the device unbound
// (with the kernel's "probe of ... failed" warning unless it said -ENODEV or
// -ENXIO). At driver unregistration, remove runs for the bound devices in
// reverse bind order, the last bound first, as the kernel's driver_detach
// takes them from the tail of the driver's device list.
//
// A device's memory resources are inserted into the iomem tree below the
// root, named after the device, so that drivers' claims nest inside them.
//
// Classes and class devices. device_create makes a device of the class and
// the device manager makes its node "/dev/<name>" at once; device_destroy
// finds the class's device by number and removes both. A class destroyed
// while devices remain keeps its record until the last one goes, so that
// nothing refers to freed memory.
#include <linux/platform_device.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <kernel/core.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace kernel {
// The device manager's nodes (vfs.cpp).
int devnode_add(const char* name, ksim_dev_t devt);
void devnode_remove(const char* name);
int insert_resource(struct resource* parent, struct resource* r);  // resource.cpp
}  // namespace kernel

struct class_ {
  std::string name;
  ::module* owner = nullptr;
  bool destroyed = false;
  std::vector<device*> devices;  // class devices, in creation order
};

namespace {

bus_type platform_bus_type = {"platform"};

struct DriverRec {
  platform_driver* drv;
  ::module* owner;                      // the driver's owner, or the module that registered it
  std::vector<platform_device*> bound;  // in bind order
};

// A run-time device and the storage it points into.
struct OwnedDevice {
  platform_device pdev;
  std::string name;
  std::vector<resource> res;
};

struct DriverCoreState {
  std::vector<platform_device*> devices;  // registration order
  std::vector<std::unique_ptr<DriverRec>> drivers;
  std::deque<std::unique_ptr<OwnedDevice>> owned;
  std::vector<std::unique_ptr<class_>> classes;
  std::vector<std::unique_ptr<device>> class_devices;
};
DriverCoreState& dc() { return kernel::state<DriverCoreState>(); }

DriverRec* find_driver(const device_driver* d) {
  for (auto& r : dc().drivers)
    if (&r->drv->driver == d) return r.get();
  return nullptr;
}

bool matches(const platform_device* pdev, const platform_driver* drv) {
  return pdev->name && drv->driver.name && std::strncmp(pdev->name, drv->driver.name, sizeof(pdev->dev.bus_id)) == 0;
}

bool registered(const platform_device* pdev) {
  const auto& v = dc().devices;
  return std::find(v.begin(), v.end(), pdev) != v.end();
}

// Probes pdev with rec's driver. Returns 0 when bound, else probe's error.
int really_probe(platform_device* pdev, DriverRec* rec) {
  platform_driver* drv = rec->drv;
  pdev->dev.driver = &drv->driver;
  int ret = 0;
  if (drv->probe) {
    kernel::ModuleScope scope(rec->owner);
    ret = drv->probe(pdev);
  }
  if (ret) {
    pdev->dev.driver = nullptr;
    if (ret != -ENODEV && ret != -ENXIO)
      printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->driver.name, pdev->dev.bus_id, ret);
    return ret;
  }
  rec->bound.push_back(pdev);
  return 0;
}

void release_driver(platform_device* pdev) {
  DriverRec* rec = find_driver(pdev->dev.driver);
  if (!rec) {
    pdev->dev.driver = nullptr;
    return;
  }
  if (rec->drv->remove) {
    kernel::ModuleScope scope(rec->owner);
    rec->drv->remove(pdev);
  }
  pdev->dev.driver = nullptr;
  auto& b = rec->bound;
  b.erase(std::remove(b.begin(), b.end(), pdev), b.end());
}

// The first registered driver of pdev's name that accepts it.
int attach(platform_device* pdev) {
  int last = -ENODEV;
  // Index loop: a probe may register further drivers.
  for (size_t i = 0; i < dc().drivers.size(); ++i) {
    DriverRec* rec = dc().drivers[i].get();
    if (!matches(pdev, rec->drv)) continue;
    last = really_probe(pdev, rec);
    if (last == 0) return 0;
  }
  return last;
}

void remove_resources(platform_device* pdev, u32 upto) {
  for (u32 i = 0; i < upto; ++i) {
    resource* r = &pdev->resource[i];
    if ((r->flags & IORESOURCE_MEM) && r->parent) release_resource(r);
  }
}

class_* known_class(class_* cls) {
  for (auto& c : dc().classes)
    if (c.get() == cls) return cls;
  return nullptr;
}

void free_class_if_done(class_* cls) {
  if (!cls->destroyed || !cls->devices.empty()) return;
  auto& v = dc().classes;
  v.erase(std::remove_if(v.begin(), v.end(), [cls](auto& c) { return c.get() == cls; }), v.end());
}

}  // namespace

// ---- platform bus ----

int platform_device_register(struct platform_device* pdev) {
  DriverCoreState& s = dc();
  if (registered(pdev)) return -EEXIST;
  if (pdev->id != -1) std::snprintf(pdev->dev.bus_id, sizeof pdev->dev.bus_id, "%s.%d", pdev->name, pdev->id);
  else std::snprintf(pdev->dev.bus_id, sizeof pdev->dev.bus_id, "%s", pdev->name);
  for (platform_device* other : s.devices) {
    if (std::strcmp(other->dev.bus_id, pdev->dev.bus_id) == 0) {
      printk(KERN_ERR "platform: device %s is already registered\n", pdev->dev.bus_id);
      return -EEXIST;
    }
  }
  pdev->dev.bus = &platform_bus_type;
  pdev->dev.driver = nullptr;
  for (u32 i = 0; i < pdev->num_resources; ++i) {
    resource* r = &pdev->resource[i];
    if (!r->name) r->name = pdev->dev.bus_id;
    r->parent = r->sibling = r->child = nullptr;
    if (!(r->flags & IORESOURCE_MEM)) continue;
    if (kernel::insert_resource(&iomem_resource, r)) {
      printk(KERN_ERR "%s: failed to claim resource %u\n", pdev->dev.bus_id, i);
      remove_resources(pdev, i);
      return -EBUSY;
    }
  }
  s.devices.push_back(pdev);
  attach(pdev);
  return 0;
}

void platform_device_unregister(struct platform_device* pdev) {
  DriverCoreState& s = dc();
  if (!pdev || !registered(pdev)) return;
  if (pdev->dev.driver) release_driver(pdev);
  remove_resources(pdev, pdev->num_resources);
  s.devices.erase(std::remove(s.devices.begin(), s.devices.end(), pdev), s.devices.end());
  if (pdev->dev.release) pdev->dev.release(&pdev->dev);
  for (auto it = s.owned.begin(); it != s.owned.end(); ++it) {
    if (&(*it)->pdev == pdev) {
      s.owned.erase(it);
      break;
    }
  }
}

int platform_driver_register(struct platform_driver* drv) {
  if (kernel::fail("platform_driver_register")) return -ENOMEM;
  DriverCoreState& s = dc();
  for (auto& r : s.drivers) {
    if (r->drv == drv || std::strcmp(r->drv->driver.name, drv->driver.name) == 0) {
      printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->driver.name);
      return -EEXIST;
    }
  }
  drv->driver.bus = &platform_bus_type;
  ::module* owner = drv->driver.owner ? drv->driver.owner : kernel::current_module();
  s.drivers.push_back(std::make_unique<DriverRec>(DriverRec{drv, owner, {}}));
  DriverRec* rec = s.drivers.back().get();
  char what[96];
  std::snprintf(what, sizeof what, "platform driver \"%s\"", drv->driver.name);
  kernel::ledger_add(kernel::Res::Driver, drv, owner, what);
  // Index loop: a probe may register further devices.
  for (size_t i = 0; i < s.devices.size(); ++i) {
    platform_device* pdev = s.devices[i];
    if (!pdev->dev.driver && matches(pdev, drv)) really_probe(pdev, rec);
  }
  return 0;
}

void platform_driver_unregister(struct platform_driver* drv) {
  DriverCoreState& s = dc();
  DriverRec* rec = find_driver(&drv->driver);
  if (!rec) {
    kernel::bug("platform_driver_unregister", "driver \"%s\" is not registered",
                drv->driver.name ? drv->driver.name : "?");
    return;
  }
  while (!rec->bound.empty()) release_driver(rec->bound.back());
  kernel::ledger_remove(kernel::Res::Driver, drv);
  s.drivers.erase(std::remove_if(s.drivers.begin(), s.drivers.end(), [rec](auto& r) { return r.get() == rec; }),
                  s.drivers.end());
}

struct resource* platform_get_resource(struct platform_device* dev, unsigned int type, unsigned int num) {
  for (u32 i = 0; i < dev->num_resources; ++i) {
    resource* r = &dev->resource[i];
    if ((r->flags & (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_IRQ)) == type && num-- == 0) return r;
  }
  return nullptr;
}

int platform_get_irq(struct platform_device* dev, unsigned int num) {
  resource* r = platform_get_resource(dev, IORESOURCE_IRQ, num);
  return r ? int(r->start) : -ENXIO;
}

const char* dev_driver_string(const struct device* dev) {
  if (dev->driver && dev->driver->name) return dev->driver->name;
  if (dev->bus && dev->bus->name) return dev->bus->name;
  if (dev->klass) return dev->klass->name.c_str();
  return "";
}

std::vector<platform_device*> kernel::platform_devices() { return dc().devices; }

platform_device* kernel::find_platform_device(const std::string& bus_id) {
  for (platform_device* p : dc().devices)
    if (bus_id == p->dev.bus_id) return p;
  return nullptr;
}

int kernel::device_unbind(platform_device* pdev) {
  if (!pdev || !registered(pdev)) return -ENODEV;
  if (!pdev->dev.driver) return -ENODEV;
  release_driver(pdev);
  return 0;
}

// Binds to the first registered driver of the device's name: -EBUSY when
// already bound, -ENODEV with no such driver, else the probe's result.
int kernel::device_bind(platform_device* pdev) {
  if (!pdev || !registered(pdev)) return -ENODEV;
  if (pdev->dev.driver) return -EBUSY;
  return attach(pdev);
}

platform_device* kernel::platform_device_create(const std::string& name, int id,
                                                const std::vector<std::pair<u32, u32>>& mems,
                                                const std::vector<int>& irqs) {
  auto od = std::make_unique<OwnedDevice>();
  od->name = name;
  for (const auto& [start, size] : mems) {
    resource r;
    r.start = start;
    r.end = start + size - 1;
    r.flags = IORESOURCE_MEM;
    od->res.push_back(r);
  }
  for (int irq : irqs) {
    resource r;
    r.start = r.end = u32(irq);
    r.flags = IORESOURCE_IRQ;
    od->res.push_back(r);
  }
  od->pdev.name = od->name.c_str();
  od->pdev.id = id;
  od->pdev.num_resources = u32(od->res.size());
  od->pdev.resource = od->res.empty() ? nullptr : od->res.data();
  platform_device* pdev = &od->pdev;
  // Own it first: a probe run by the registration may look it up.
  dc().owned.push_back(std::move(od));
  const int err = platform_device_register(pdev);
  if (err) {
    auto& v = dc().owned;
    for (auto it = v.begin(); it != v.end(); ++it)
      if (&(*it)->pdev == pdev) {
        v.erase(it);
        break;
      }
    return nullptr;
  }
  return pdev;
}

// ---- classes ----

struct class_* ksim_class_create(struct module* owner, const char* name) {
  if (kernel::fail("class_create")) return ERR_PTR<class_>(-ENOMEM);
  auto c = std::make_unique<class_>();
  c->name = name ? name : "";
  c->owner = owner ? owner : kernel::current_module();
  class_* cls = c.get();
  dc().classes.push_back(std::move(c));
  kernel::ledger_add(kernel::Res::Class, cls, kernel::current_module(), "class \"" + cls->name + "\"");
  return cls;
}

void class_destroy(struct class_* cls) {
  if (IS_ERR_OR_NULL(cls)) return;
  if (!known_class(cls) || cls->destroyed) {
    kernel::bug("class_destroy", "class destroyed twice or never created");
    return;
  }
  cls->destroyed = true;
  kernel::ledger_remove(kernel::Res::Class, cls);
  free_class_if_done(cls);
}

struct device* device_create(struct class_* cls, struct device* parent, ksim_dev_t devt, void* drvdata, const char* fmt,
                             ...) {
  if (IS_ERR_OR_NULL(cls)) return ERR_PTR<device>(-ENODEV);
  if (!known_class(cls) || cls->destroyed) {
    kernel::bug("device_create", "device_create on a class that does not exist");
    return ERR_PTR<device>(-ENODEV);
  }
  if (kernel::fail("device_create")) return ERR_PTR<device>(-ENOMEM);
  auto d = std::make_unique<device>();
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(d->bus_id, sizeof d->bus_id, fmt, ap);  // names are cut to the id size
  va_end(ap);
  d->parent = parent;
  d->devt = devt;
  d->klass = cls;
  d->driver_data = drvdata;
  for (device* other : cls->devices) {
    if (std::strcmp(other->bus_id, d->bus_id) == 0) return ERR_PTR<device>(-EEXIST);
  }
  if (devt) {
    const int err = kernel::devnode_add(d->bus_id, devt);
    if (err) return ERR_PTR<device>(err);
  }
  device* dev = d.get();
  cls->devices.push_back(dev);
  dc().class_devices.push_back(std::move(d));
  char what[96];
  std::snprintf(what, sizeof what, "device %s (%u:%u) of class \"%s\"", dev->bus_id, MAJOR(devt), MINOR(devt),
                cls->name.c_str());
  kernel::ledger_add(kernel::Res::Device, dev, kernel::current_module(), what);
  return dev;
}

void device_destroy(struct class_* cls, ksim_dev_t devt) {
  if (IS_ERR_OR_NULL(cls)) return;
  if (!known_class(cls)) {
    kernel::bug("device_destroy", "device_destroy on a class that does not exist");
    return;
  }
  auto& v = cls->devices;
  auto it = std::find_if(v.begin(), v.end(), [devt](device* d) { return d->devt == devt; });
  if (it == v.end()) return;
  device* dev = *it;
  v.erase(it);
  if (dev->devt) kernel::devnode_remove(dev->bus_id);
  kernel::ledger_remove(kernel::Res::Device, dev);
  auto& all = dc().class_devices;
  all.erase(std::remove_if(all.begin(), all.end(), [dev](auto& d) { return d.get() == dev; }), all.end());
  free_class_if_done(cls);
}
