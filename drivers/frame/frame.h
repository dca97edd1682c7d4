// The character-device frame of the board's modules.
//
// The serial-port, infra-red, reset-key, relay and LED modules all present
// their hardware the same way: at load one region of device numbers, one
// device class and one platform driver; per bound platform device one
// record, one device index, one device number, one cdev and one /dev node;
// at open the file is tied to its record by the node's minor number; remove
// and unload undo the same steps.
//
// A module describes its instance of the pattern in one `struct
// chrdev_frame` (names, sizes, how its node is made) that points at the
// module's own module-wide variables (its base number, class, index counter),
// and calls the frame_* helpers from its own load, probe, remove, open,
// release and unload functions, in the order that module needs. The
// messages stay in the module, as literal printk formats. The only
// allocation is the record itself (frame_alloc), freed by the module's own
// free function. The helpers never lock: the platform bus runs one driver's
// probes and removes one at a time, and they rely on that; open and release
// of one record run in process context, never in an interrupt.
//
// Numbering. A probe takes the device index `cur_dev_num` and increments it;
// remove decrements it. The index names the node and the messages. The
// index's device number and table slot are
//
//     minor = minor(first number of the region) + index - index_base
//     slot  = index - index_base
//
// `index_base` is 0 for the modules whose region and table are as large as
// their indices (serial ports: index 0..26 in 27 numbers; relay: index 19 in
// 27 numbers). A module with a one-number region and a one-slot table whose
// single device still shows index 1 (reset key, LED) sets index_base to 1:
// the device then sits at minor 0 of its region and in slot 0, where open
// finds it, while its node name and messages keep the index 1.
//
// Indices whose slot lies outside the table are refused by
// frame_slot_check() with -ENOSPC (no slot, and no number in the region
// either); an index whose slot is still occupied by a live record (possible
// after a device other than the last one was removed) is refused with -EBUSY,
// so that one record never shadows another in the table.
#pragma once
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/slab.h>

namespace frame {

struct chrdev_frame {
  const char* name;          // region, class and platform driver name
  unsigned int region_size;  // device numbers in the region (first minor 0)
  int first_index;           // what load gives cur_dev_num
  unsigned int table_size;   // slots of the module's record table
  int index_base;            // the index placed at slot 0 and at the region's first minor
  // The module's own steps that print or name something, so that their
  // printk and device_create formats are literals the compiler checks:
  // node_create makes the node in `cls` (device_create, no parent, the
  // module's driver data and name) and returns device_create's result;
  // cdev_add_failed, if set, logs the module's message for a failed
  // cdev_add.
  struct device* (*node_create)(struct class_* cls, ksim_dev_t devt, struct platform_device* pdev, int idx);
  void (*cdev_add_failed)(struct platform_device* pdev, int err);
  struct module* owner;
  struct platform_driver* driver;
  const struct file_operations* fops;
  // The module's own module-wide variables.
  ksim_dev_t* base_id;
  struct class_** cls;
  int* cur_dev_num;
  // A probe failing at or after the numbering leaves its index used (the
  // next probe takes the one after it) instead of giving it back.
  bool keep_failed_index;
};

// ---- load and unload ----

// cur_dev_num := first index, then region, class and driver. Returns 0 or
// the error of the failing step, after giving back the earlier steps. The
// module logs its load message itself.
int frame_init(const struct chrdev_frame* f);
// The same, starting from an empty record table. A module's variables are
// not fresh at each load (a board torn down with the module loaded leaves
// its last table behind), so load empties the table itself.
template <typename Rec>
int frame_init(const struct chrdev_frame* f, Rec** table) {
  for (unsigned int i = 0; i < f->table_size; ++i) table[i] = nullptr;
  return frame_init(f);
}
// Unregisters the driver (remove runs for every bound device), destroys the
// class, gives the region back; the module then logs its unload message.
void frame_exit(const struct chrdev_frame* f);

// ---- numbering ----

// Device number of index idx.
ksim_dev_t frame_devt(const struct chrdev_frame* f, int idx);
// Table slot of index idx, or -1 when the index has no slot.
int frame_slot(const struct chrdev_frame* f, int idx);

// ---- character device and node ----

// cdev_init with the module's fops and owner, cdev_add of one number; on
// failure calls the module's cdev_add_failed and returns cdev_add's error.
int frame_cdev_add(const struct chrdev_frame* f, struct cdev* chrdev, ksim_dev_t devt, struct platform_device* pdev);
// The module's node_create in the module's class. Returns 0 or the error.
int frame_node_create(const struct chrdev_frame* f, ksim_dev_t devt, int idx, struct platform_device* pdev);
void frame_node_destroy(const struct chrdev_frame* f, ksim_dev_t devt);

// ---- the record table (typed by the module's record) ----

// Whether the next probe's index (cur_dev_num) has a free slot: 0, -ENOSPC
// when the index lies outside the table, -EBUSY when its slot is in use.
template <typename Rec>
int frame_slot_check(const struct chrdev_frame* f, Rec* const* table) {
  int slot = frame_slot(f, *f->cur_dev_num);
  if (slot < 0) return -ENOSPC;
  if (table[slot]) return -EBUSY;
  return 0;
}

// Stores rec in the slot of the next index. Call after frame_slot_check().
template <typename Rec>
void frame_slot_store(const struct chrdev_frame* f, Rec** table, Rec* rec) {
  table[frame_slot(f, *f->cur_dev_num)] = rec;
}

// Clears whichever slot holds rec (before or after numbering).
template <typename Rec>
void frame_slot_clear(const struct chrdev_frame* f, Rec** table, const Rec* rec) {
  for (unsigned int i = 0; i < f->table_size; ++i)
    if (table[i] == rec) table[i] = nullptr;
}

// The numbering step: dev_idx := cur_dev_num, cur_dev_num + 1, the record's
// number, and the platform device's devt.
template <typename Rec>
void frame_number(const struct chrdev_frame* f, Rec* rec, struct platform_device* pdev) {
  rec->dev_idx = static_cast<unsigned int>(*f->cur_dev_num);
  *f->cur_dev_num += 1;
  rec->dev_id = frame_devt(f, static_cast<int>(rec->dev_idx));
  pdev->dev.devt = rec->dev_id;
}

// Remove's bookkeeping: the slot is cleared, the platform device forgets its
// number and record, and the index is given back.
template <typename Rec>
void frame_forget(const struct chrdev_frame* f, Rec** table, const Rec* rec, struct platform_device* pdev) {
  frame_slot_clear(f, table, rec);
  pdev->dev.devt = 0;
  platform_set_drvdata(pdev, nullptr);
  *f->cur_dev_num -= 1;
}

// ---- open and release ----

// The record of the opened node (slot = minor of the node - minor of the
// region's first number), stored in the file's private data. NULL when the
// minor has no record (a node that outlived its device).
template <typename Rec>
Rec* frame_open(const struct chrdev_frame* f, Rec* const* table, struct inode* inode, struct file* filp) {
  long slot = long(iminor(inode)) - long(MINOR(*f->base_id));
  Rec* rec = (slot >= 0 && slot < long(f->table_size)) ? table[slot] : nullptr;
  filp->private_data = rec;
  return rec;
}

// The frame's part of release, after the module's own steps: the file
// forgets its record. The module then logs its release message.
void frame_release(const struct chrdev_frame* f, struct file* filp);

// ---- a record's lifetime ----
//
// The helpers below cover a whole record's life for a module whose record
// begins with dev_id, chrdev and dev_idx and also holds a
// `struct frame_opens opens`:
//
//   probe:   rec = frame_alloc(...)      slot check, zeroed record in its slot
//            (the module's own resources)
//            frame_add(...)              numbering, cdev, driver data, node
//            (the module's own steps; on failure frame_del(...))
//            on failure: (own resources back), frame_discard(...)
//   open:    frame_open(...), frame_get_open(rec)
//   release: (own steps), idx = frame_put_release(f, filp, free_rec), log
//   remove:  rec = frame_remove_dev(...) node and cdev go
//            (own steps), frame_forget(...), frame_put_remove(rec, free_rec)
//
// A device can be removed (unbound) while its node is open; the module
// cannot be unloaded then, but the device can. Remove then takes the node
// and the cdev away and leaves the record to the open files, which keep
// working on it; the last release frees it. Remove wakes nobody: a reader
// sleeping in the record stays asleep until a signal or its close, and the
// module's operations see `opens.removed`. free_rec is the module's
// function that gives back what the record holds and frees it.

// Open files of a record's node.
struct frame_opens {
  int users;    // files open on the node
  int removed;  // the device was removed while files were open
};

// Probe's first frame step, once the next index is known to be usable: the
// slot check (logged "no free device slot" for -ENOSPC, "device index %d
// still in use" for -EBUSY), then a zeroed record ("no memory for device
// data", -ENOMEM) stored in its slot. Returns the record or an error
// pointer. The allocation is charged to the caller's line, as a kzalloc
// written there would be.
template <typename Rec>
Rec* frame_alloc(const struct chrdev_frame* f, Rec** table, struct platform_device* pdev,
                 const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  Rec* rec;
  int ret = frame_slot_check(f, table);
  if (ret) {
    if (ret == -ENOSPC) dev_err(&pdev->dev, "no free device slot\n");
    else dev_err(&pdev->dev, "device index %d still in use\n", *f->cur_dev_num);
    return ERR_PTR<Rec>(ret);
  }

  rec = static_cast<Rec*>(ksim_kmalloc(sizeof(*rec), GFP_KERNEL, true, file, line));
  if (!rec) {
    dev_err(&pdev->dev, "no memory for device data\n");
    return ERR_PTR<Rec>(-ENOMEM);
  }
  frame_slot_store(f, table, rec);
  return rec;
}

// Undoes frame_alloc: the slot is cleared and the record freed.
template <typename Rec>
void frame_discard(const struct chrdev_frame* f, Rec** table, Rec* rec) {
  frame_slot_clear(f, table, rec);
  kfree(rec);
}

// A failed probe's numbering undone: the platform device forgets its
// number, and the index goes back unless the frame keeps failed indices.
void frame_unnumber(const struct chrdev_frame* f, struct platform_device* pdev);

// Probe's numbering and registration: frame_number, the cdev added, the
// platform device's driver data := rec, the node created. Returns 0, or the
// error of the failing step after giving back what this call took (cdev,
// driver data, number; the index as frame_unnumber says).
template <typename Rec>
int frame_add(const struct chrdev_frame* f, Rec* rec, struct platform_device* pdev) {
  int ret;

  frame_number(f, rec, pdev);

  ret = frame_cdev_add(f, &rec->chrdev, rec->dev_id, pdev);
  if (ret) goto err_numbered;

  platform_set_drvdata(pdev, rec);

  ret = frame_node_create(f, rec->dev_id, int(rec->dev_idx), pdev);
  if (ret) goto err_cdev;
  return 0;

err_cdev:
  platform_set_drvdata(pdev, nullptr);
  cdev_del(&rec->chrdev);
err_numbered:
  frame_unnumber(f, pdev);
  return ret;
}

// Undoes a successful frame_add when a later probe step fails: the node
// goes, then the cdev, the driver data and the number (and the index as
// frame_unnumber says).
template <typename Rec>
void frame_del(const struct chrdev_frame* f, Rec* rec, struct platform_device* pdev) {
  frame_node_destroy(f, rec->dev_id);
  cdev_del(&rec->chrdev);
  platform_set_drvdata(pdev, nullptr);
  frame_unnumber(f, pdev);
}

// Remove's first frame steps: the node goes (by the platform device's
// devt), then the record's cdev. Returns the record, or NULL when the
// device has none and remove has nothing more to do.
template <typename Rec>
Rec* frame_remove_dev(const struct chrdev_frame* f, struct platform_device* pdev) {
  Rec* rec;

  frame_node_destroy(f, pdev->dev.devt);

  rec = static_cast<Rec*>(platform_get_drvdata(pdev));
  if (!rec) return nullptr;

  cdev_del(&rec->chrdev);
  return rec;
}

// Open's count: call once the open has succeeded.
template <typename Rec>
void frame_get_open(Rec* rec) {
  rec->opens.users += 1;
}

// Remove's end, after frame_forget: a record with no open file is freed
// now; otherwise it is marked removed and the last release frees it.
template <typename Rec>
void frame_put_remove(Rec* rec, void (*free_rec)(Rec*)) {
  if (rec->opens.users) rec->opens.removed = 1;
  else free_rec(rec);
}

// Release, after the module's own steps: the file's count is dropped, the
// record freed when this was the last file of a removed device, and then
// frame_release (the file forgets the record). Returns the record's device
// index, for the module's release message.
template <typename Rec>
int frame_put_release(const struct chrdev_frame* f, struct file* filp, void (*free_rec)(Rec*)) {
  Rec* rec = static_cast<Rec*>(filp->private_data);
  int idx = int(rec->dev_idx);

  rec->opens.users -= 1;
  if (rec->opens.removed && !rec->opens.users) free_rec(rec);
  frame_release(f, filp);
  return idx;
}

}  // namespace frame
