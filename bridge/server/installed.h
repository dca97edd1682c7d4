// Where an installed twin finds the parts it starts board programs with.
// `make install PREFIX=DIR` puts tavrel-sim and the board programs in
// DIR/bin and the preload library in DIR/lib/tavrel; a twin run from its
// build tree has no such library beside it and uses the paths the build
// compiled in.
#pragma once
#include <string>

namespace bridge {

// DIR/lib/tavrel/libtavrel_preload.so of the running executable's
// installation; "" when the executable is not an installed one.
std::string installed_preload();
// DIR/bin/NAME of an installed twin when it is an executable there; "" when
// the executable is not an installed one or has no such program.
std::string installed_program(const std::string& name);

}  // namespace bridge
