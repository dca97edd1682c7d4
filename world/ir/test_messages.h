// Test helpers for the IR codec: a message from its fields, and its code.
#pragma once
#include "world/ir/protocol.h"

#include <gtest/gtest.h>

namespace world::ir::testing {

inline Message msg(Protocol p, std::uint32_t a, std::uint32_t c, unsigned repeats = 0, bool toggle = false) {
  Message m;
  m.protocol = p;
  m.address = a;
  m.command = c;
  m.repeats = repeats;
  m.toggle = toggle;
  return m;
}

// The code of `m`; a message that does not encode fails the test.
inline Code enc(const Message& m) {
  Result<Code> c = encode(m);
  EXPECT_TRUE(c.ok()) << (c ? "" : c.error().text());
  return c ? *c : Code{};
}

}  // namespace world::ir::testing
