// The host's files that console commands read (a capture to replay, an IR
// code file): regular files only. A FIFO would hold the board's one thread
// in its open until a writer comes, and in its reads for as long as the
// writer likes; a device may never end.
#pragma once
#include <string>

namespace world {

// The file opened for reading (close-on-exec, blocking reads), or -1 with
// *err saying why: it cannot be opened, or it is not a regular file (what
// it is instead). Never waits for a FIFO's writer.
int open_regular_file(const std::string& path, std::string* err);

}  // namespace world
