// Power management of platform devices: the driver's suspend and resume of
// one bound device, run under the driver's module in process context.
#include <linux/errno.h>
#include <linux/platform_device.h>
#include <kernel/core.h>
#include <kernel/net.h>

namespace kernel {
namespace {
platform_driver* bound_driver(platform_device* pdev) {
  if (!pdev || !pdev->dev.driver) return nullptr;
  return container_of(pdev->dev.driver, platform_driver, driver);
}
}  // namespace

int device_suspend(platform_device* pdev) {
  might_sleep("device_suspend");
  platform_driver* drv = bound_driver(pdev);
  if (!drv) return -ENODEV;
  if (!drv->suspend) return 0;
  ModuleScope scope(drv->driver.owner);
  return drv->suspend(pdev, pm_message_t{2});  // PM_EVENT_SUSPEND
}

int device_resume(platform_device* pdev) {
  might_sleep("device_resume");
  platform_driver* drv = bound_driver(pdev);
  if (!drv) return -ENODEV;
  if (!drv->resume) return 0;
  ModuleScope scope(drv->driver.owner);
  return drv->resume(pdev);
}
}  // namespace kernel
