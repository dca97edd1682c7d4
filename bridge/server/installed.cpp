#include "bridge/server/installed.h"

#include <climits>
#include <unistd.h>

namespace bridge {
namespace {

// The directory of the running executable ("" when /proc does not say).
std::string exe_dir() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace

std::string installed_preload() {
  const std::string dir = exe_dir();
  const auto slash = dir.rfind('/');
  if (slash == std::string::npos) return "";
  const std::string lib = dir.substr(0, slash) + "/lib/tavrel/libtavrel_preload.so";  // DIR/bin -> DIR
  return access(lib.c_str(), R_OK) == 0 ? lib : "";
}

std::string installed_program(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || installed_preload().empty()) return "";
  const std::string path = exe_dir() + "/" + name;
  return access(path.c_str(), X_OK) == 0 ? path : "";
}

}  // namespace bridge
