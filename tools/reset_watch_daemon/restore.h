// Restore of the configuration database from its backup copy.
#pragma once

// Copies the file `src` over `dst` so that `dst` is never seen truncated or
// half-written: the copy goes to a new file in dst's directory, is made
// durable, marked complete (renamed to dst's pending name) and only then
// renamed over dst, after dst's journals are removed. Returns 0 after a
// complete, durable restore, -1 on any failure (reported with perror).
// A failure before the mark leaves dst and its journals as they were and
// nothing new beside them; from the mark on, the restore is only ever
// finished (finish_restore), never undone.
int cp_config(const char* src, const char* dst);

// Run once at the daemon's start, before anything uses `dst`: finishes a
// restore that was cut short after its copy was marked complete (journal
// removal and rename, again) and removes the unfinished copies of restores
// cut short before that. Afterwards `dst` is the old database with its
// journals or the backup without any. Returns 0 (also when nothing was
// left to do), -1 on failure (reported with perror; what is left stays for
// the next start).
int finish_restore(const char* dst);
