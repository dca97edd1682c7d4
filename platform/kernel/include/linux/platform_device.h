// The platform bus: devices declared by the board support code, drivers
// matched by name, probed in registration order.
#pragma once
#include <linux/device.h>
#include <linux/ioport.h>

struct platform_device {
  const char* name = nullptr;
  int id = -1;
  struct device dev;
  u32 num_resources = 0;
  struct resource* resource = nullptr;
};

struct pm_message {
  int event;
};
typedef struct pm_message pm_message_t;

struct platform_driver {
  int (*probe)(struct platform_device*) = nullptr;
  int (*remove)(struct platform_device*) = nullptr;
  void (*shutdown)(struct platform_device*) = nullptr;
  int (*suspend)(struct platform_device*, pm_message_t state) = nullptr;
  int (*resume)(struct platform_device*) = nullptr;
  struct device_driver driver;
};

int platform_driver_register(struct platform_driver* drv);
void platform_driver_unregister(struct platform_driver* drv);
struct resource* platform_get_resource(struct platform_device* dev, unsigned int type, unsigned int num);
int platform_get_irq(struct platform_device* dev, unsigned int num);
int platform_device_register(struct platform_device* pdev);
void platform_device_unregister(struct platform_device* pdev);

inline void* platform_get_drvdata(const struct platform_device* pdev) { return dev_get_drvdata(&pdev->dev); }
inline void platform_set_drvdata(struct platform_device* pdev, void* data) { dev_set_drvdata(&pdev->dev, data); }
#define to_platform_device(x) container_of((x), struct platform_device, dev)
