#include "eeprom.h"

namespace hw::dm9000 {

Eeprom::Image Eeprom::default_image() {
  Image img;
  img.fill(0xFFFF);
  img[0] = 0x6000;  // 00 60
  img[1] = 0x906E;  // 6E 90
  img[2] = 0x0100;  // 00 01
  img[3] = 0x0000;
  img[4] = 0x0A46;
  img[5] = 0x9000;
  return img;
}

}  // namespace hw::dm9000
