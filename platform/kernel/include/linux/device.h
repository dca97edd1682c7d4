// The driver model: devices, drivers, classes and the device nodes that the
// device manager makes in /dev.
#pragma once
#include <linux/types.h>
#include <linux/kernel.h>

struct module;
struct device_driver;
struct bus_type;

struct device {
  struct device* parent = nullptr;
  char bus_id[20] = {};
  struct bus_type* bus = nullptr;
  struct device_driver* driver = nullptr;
  void* driver_data = nullptr;
  void* platform_data = nullptr;
  ksim_dev_t devt = 0;
  struct class_* klass = nullptr;
  void (*release)(struct device* dev) = nullptr;
};

struct device_driver {
  const char* name = nullptr;
  struct bus_type* bus = nullptr;
  struct module* owner = nullptr;
};

struct bus_type {
  const char* name;
};

inline const char* dev_name(const struct device* dev) { return dev->bus_id; }
const char* dev_driver_string(const struct device* dev);
inline void* dev_get_drvdata(const struct device* dev) { return dev->driver_data; }
inline void dev_set_drvdata(struct device* dev, void* data) { dev->driver_data = data; }

#define dev_printk(level, dev, fmt, ...) \
  printk(level "%s %s: " fmt, dev_driver_string(dev), dev_name(dev), ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) dev_printk(KERN_ERR, dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) dev_printk(KERN_WARNING, dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) dev_printk(KERN_INFO, dev, fmt, ##__VA_ARGS__)
#define dev_dbg(dev, fmt, ...) dev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__)

// Device classes. `class` is a C++ keyword: the record is `class_`, used as
// `struct class_ *FPGA_class`.
struct class_;
struct class_* ksim_class_create(struct module* owner, const char* name);
#define class_create(owner, name) ksim_class_create((owner), (name))
void class_destroy(struct class_* cls);

struct device* device_create(struct class_* cls, struct device* parent, ksim_dev_t devt, void* drvdata, const char* fmt,
                             ...) __attribute__((format(printf, 5, 6)));
void device_destroy(struct class_* cls, ksim_dev_t devt);
