// The DM9000's serial EEPROM (a 93C46: 64 words of 16 bits), reached only
// through the chip's EPCR/EPAR/EPDR interface.
//
// Modelled: word reads and writes (a write needs EPCR.WEP, the chip's write
// enable), with the time a command takes on the serial bus; the contents
// are a board setting. The chip loads its station address (PAR) from words
// 0-2 at power-on, low byte first. Not modelled: the other auto-load words
// (control, IDs, pin settings: the chip's ID registers here are fixed), an
// absent or blank EEPROM beyond reading what is in the image.
#pragma once
#include <twin/time.h>

#include <array>
#include <cstdint>

namespace hw::dm9000 {

class Eeprom {
 public:
  static constexpr unsigned WORDS = 64;
  using Image = std::array<std::uint16_t, WORDS>;
  // A 93C46 clocked at about 300 kHz: a read (start, opcode, address, 16
  // data bits) takes about 100 us; a write's programming cycle about 5 ms.
  static constexpr twin::ns_t READ_NS = twin::us(100);
  static constexpr twin::ns_t WRITE_NS = twin::ms(5);

  // The board's default image: station address 00:60:6E:90:00:01 in words
  // 0-2, vendor 0x0A46 and product 0x9000 in words 4-5, the rest erased.
  static Image default_image();

  explicit Eeprom(const Image& contents) : words_(contents) {}
  std::uint16_t read(unsigned word) const { return words_[word % WORDS]; }
  void write(unsigned word, std::uint16_t value) { words_[word % WORDS] = value; }
  const Image& contents() const { return words_; }

 private:
  Image words_;
};

}  // namespace hw::dm9000
