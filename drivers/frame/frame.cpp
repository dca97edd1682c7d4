// The character-device frame: the steps every character-device module of
// the board shares (see frame.h).
#include "frame.h"

#include <linux/err.h>

namespace frame {

int frame_init(const struct chrdev_frame* f) {
  struct class_* cls;
  int ret;

  *f->cur_dev_num = f->first_index;

  ret = alloc_chrdev_region(f->base_id, 0, f->region_size, f->name);
  if (ret) return ret;

  cls = class_create(f->owner, f->name);
  if (IS_ERR(cls)) {
    ret = static_cast<int>(PTR_ERR(cls));
    goto err_region;
  }
  *f->cls = cls;

  // A module whose init fails is never unloaded, so nothing taken here may
  // stay behind when the driver cannot be registered.
  ret = platform_driver_register(f->driver);
  if (ret) goto err_class;

  return 0;

err_class:
  class_destroy(*f->cls);
  *f->cls = nullptr;
err_region:
  unregister_chrdev_region(*f->base_id, f->region_size);
  return ret;
}

void frame_exit(const struct chrdev_frame* f) {
  platform_driver_unregister(f->driver);
  class_destroy(*f->cls);
  *f->cls = nullptr;
  unregister_chrdev_region(*f->base_id, f->region_size);
}

ksim_dev_t frame_devt(const struct chrdev_frame* f, int idx) {
  return MKDEV(MAJOR(*f->base_id), MINOR(*f->base_id) + unsigned(idx - f->index_base));
}

int frame_slot(const struct chrdev_frame* f, int idx) {
  int slot = idx - f->index_base;
  if (slot < 0 || slot >= int(f->table_size) || unsigned(slot) >= f->region_size) return -1;
  return slot;
}

int frame_cdev_add(const struct chrdev_frame* f, struct cdev* chrdev, ksim_dev_t devt, struct platform_device* pdev) {
  cdev_init(chrdev, f->fops);
  chrdev->owner = f->owner;
  int ret = cdev_add(chrdev, devt, 1);
  if (ret && f->cdev_add_failed) f->cdev_add_failed(pdev, ret);
  return ret;
}

int frame_node_create(const struct chrdev_frame* f, ksim_dev_t devt, int idx, struct platform_device* pdev) {
  struct device* node = f->node_create(*f->cls, devt, pdev, idx);

  if (!node) return -ENOMEM;
  if (IS_ERR(node)) return static_cast<int>(PTR_ERR(node));
  return 0;
}

void frame_node_destroy(const struct chrdev_frame* f, ksim_dev_t devt) { device_destroy(*f->cls, devt); }

void frame_unnumber(const struct chrdev_frame* f, struct platform_device* pdev) {
  pdev->dev.devt = 0;
  if (!f->keep_failed_index) *f->cur_dev_num -= 1;
}

void frame_release(const struct chrdev_frame* f, struct file* filp) { filp->private_data = nullptr; }

}  // namespace frame
