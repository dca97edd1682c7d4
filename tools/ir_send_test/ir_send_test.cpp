// ir_send_test: send the stored infra-red code of key 1 from "./irda.db" on
// the output port the user names.
//
// The code text is the module's byte stream written as decimal numbers
// separated by ';' (three per duration, most significant byte first). It is
// printed as stored, split with strtok, each piece read with atoi and cut to
// its low 8 bits, and written to the IR node in one write, which returns
// once the code has gone out.
//
// Limits (every buffer is bounded; nothing that does not fit is sent in
// part). Standard output always shows "open success." and then the code
// text line (empty when there is no usable text) before any of these:
//  - a query that SQLite cannot run (no table, not a database, locked by a
//    writer) is reported with SQLite's message;
//  - the code text holds at most 10239 characters; a longer stored text is
//    not copied, and refused;
//  - an empty code (no row with key 1, NULL values, no number in the text)
//    is refused, and so is a text of one or two numbers, which holds no
//    duration (the module takes no write of fewer than 3 bytes);
//  - at most 3000 numbers (1000 durations), the most the module takes in one
//    write; a text with more is refused;
//  - a port answer that is not a number (or no answer) is refused.
// Every refusal prints one line on standard error and ends with status 255.
// A matching row's text replaces the whole text of the row before it, so
// the last row's text is sent as stored, with no tail of a longer earlier
// one behind it.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <sqlite3.h>

namespace {

constexpr int kQuerySize = 255;
constexpr int kTextSize = 10240;
// The module sends at most 3000 bytes of one write, and at least one
// duration of 3.
constexpr int kMaxCodeBytes = 3000;
constexpr int kMinCodeBytes = 3;

int irdaFd = -1;
sqlite3* irdaDb;
char* pErrMsg;

char query[kQuerySize];
char codeText[kTextSize];
unsigned char codeBytes[kMaxCodeBytes];
// The length of the last matching row's text when it does not fit, else 0.
size_t tooLong;

// One row of "select *from tab_infrared where key=1". Each matching row
// replaces the text of the one before, so the last row wins; a row with
// fewer than three columns carries no code.
int select_callback1(void* data, int argc, char** argv, char** /*names*/) {
  if (argc < 3 || argv[1] == nullptr || argv[2] == nullptr) return 0;
  char* text = static_cast<char*>(data);
  size_t len = strlen(argv[2]);
  if (len >= kTextSize) {
    tooLong = len;
    text[0] = '\0';
    return 0;
  }
  tooLong = 0;
  memcpy(text, argv[2], len + 1);
  return 0;
}

// Converts the text, asks for the port, selects it and sends the code.
// Returns 0, -1 when the ioctl failed (errno set), -2 after a refusal
// already reported.
int proStrData(char* text) {
  int n = 0;
  for (char* piece = strtok(text, ";"); piece != nullptr; piece = strtok(nullptr, ";")) {
    if (n == kMaxCodeBytes) {
      fprintf(stderr, "code too long: more than %d numbers\n", kMaxCodeBytes);
      return -2;
    }
    codeBytes[n++] = static_cast<unsigned char>(atoi(piece) & 0xff);
  }
  if (n == 0) {
    fprintf(stderr, "no IR code stored for key 1\n");
    return -2;
  }
  if (n < kMinCodeBytes) {
    fprintf(stderr, "code too short: %d number%s, a duration takes %d\n", n, n == 1 ? "" : "s", kMinCodeBytes);
    return -2;
  }

  int port;
  printf("enter a port num : ");
  fflush(stdout);
  if (scanf("%d", &port) != 1) {
    fprintf(stderr, "\nport must be a number\n");
    return -2;
  }
  if (ioctl(irdaFd, port, 0) < 0) {
    puts("call cmd ioctl fail");
    return -1;
  }
  write(irdaFd, codeBytes, n);
  puts("write irda_data success.");
  return 0;
}

}  // namespace

int main() {
  memset(query, 0, sizeof query);
  memset(codeText, 0, sizeof codeText);

  irdaFd = open("/dev/FPGA_Tavrel11", O_RDWR);
  if (irdaFd < 0) {
    perror("Cannot Open irda!\n");
    return -1;
  }
  if (sqlite3_open("./irda.db", &irdaDb) != 0) {
    fprintf(stderr, "open fail: %s", sqlite3_errmsg(irdaDb));
    return -1;
  }
  puts("open success.");

  snprintf(query, sizeof query, "select *from tab_infrared where key=%d", 1);
  const int rc = sqlite3_exec(irdaDb, query, select_callback1, codeText, &pErrMsg);
  puts(codeText);
  // The rows may have been read only in part: nothing is sent.
  if (rc != SQLITE_OK) {
    fprintf(stderr, "cannot read the IR code: %s\n", sqlite3_errmsg(irdaDb));
    return -1;
  }
  if (tooLong) {
    fprintf(stderr, "code text too long: %zu characters, at most %d\n", tooLong, kTextSize - 1);
    return -1;
  }

  int r = proStrData(codeText);
  if (r == -1) {
    perror("send data fail!\n");
    return -1;
  }
  if (r != 0) return -1;

  sqlite3_close(irdaDb);
  puts("close success.");
  close(irdaFd);
  irdaFd = -1;
  return 0;
}
