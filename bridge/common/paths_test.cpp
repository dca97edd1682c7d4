// Board paths: which paths are the board's, and that resolving one never
// leaves the board root, whatever links and ".." it holds.
#include "bridge/common/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {
namespace fs = std::filesystem;

TEST(BoardPaths, WhichPathsAreTheBoards) {
  struct Case {
    const char* path;
    const char* normal;
    bool board;
  };
  const Case cases[] = {
      {"/server/velm-config.db", "/server/velm-config.db", true},
      {"//var///out", "/var/out", true},
      {"/var", "/var", true},
      {"/server/./backups/../x", "/server/x", true},
      {"/server/../etc/passwd", "/etc/passwd", false},
      {"/../../var/out", "/var/out", true},
      {"/serverx/a", "/serverx/a", false},
      {"/variable", "/variable", false},
      {"/dev/FPGA_Tavrel00", "/dev/FPGA_Tavrel00", false},
      {"var/out", "var/out", false},
      {"/", "/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge::normalize_path(c.path), c.normal) << c.path;
    EXPECT_EQ(bridge::is_board_path(c.path), c.board) << c.path;
  }
}

TEST(BoardPaths, ResolutionStaysInTheRoot) {
  const fs::path base = fs::temp_directory_path() / ("paths-test-" + std::to_string(getpid()));
  fs::remove_all(base);
  const fs::path root = base / "root", outside = base / "outside";
  fs::create_directories(root / "server");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "server" / "abs");
  fs::create_directory_symlink("../../outside", root / "server" / "rel");
  fs::create_symlink("/etc/passwd", root / "server" / "passwd");
  fs::create_directories(root / outside.relative_path());  // where "abs" leads on the board
  bridge::BoardRoot r(root.string());
  ASSERT_TRUE(r.valid());
  for (const char* p : {"/server/abs/a", "/server/rel/b", "/server/../../outside/c"}) {
    int fd = r.open(p, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::exists(root / outside.relative_path() / "a"));
  // A link to a host file names the board's file of that name: absent here.
  EXPECT_LT(r.open("/server/passwd", O_RDONLY | O_CLOEXEC, 0), 0);
  EXPECT_EQ(errno, ENOENT);
  std::string last;
  int d = r.open_parent("/server/abs/a", &last);
  ASSERT_GE(d, 0);
  EXPECT_EQ(last, "a");
  close(d);
  fs::remove_all(base);
}

}  // namespace
