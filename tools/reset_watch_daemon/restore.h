// Restore of the configuration database from its backup copy.
#pragma once

// Copies the file `src` over `dst` so that `dst` is never seen truncated or
// half-written: the copy goes to a new file in dst's directory, is made
// durable and only then renamed over dst. Returns 0 after a complete,
// durable copy, -1 on any failure (reported with perror). When it fails
// before the rename, dst and the journals beside it are as they were.
int cp_config(const char* src, const char* dst);
