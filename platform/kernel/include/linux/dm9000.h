// Platform data of the DM9000 Ethernet controller, supplied by the board
// support code with the "dm8000" platform device.
#pragma once
#include <linux/types.h>

#define DM9000_PLATF_8BITONLY 0x0001
#define DM9000_PLATF_16BITONLY 0x0002
#define DM9000_PLATF_32BITONLY 0x0004

struct dm9000_plat_data {
  unsigned int flags;
  unsigned char dev_addr[6];
  // Replacements for the driver's block transfers (null: keep the driver's).
  void (*inblk)(iomem_ptr reg, void* data, int len);
  void (*outblk)(iomem_ptr reg, void* data, int len);
  void (*dumpblk)(iomem_ptr reg, int len);
};
