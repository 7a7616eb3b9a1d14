// Records how it was started into the file named by $TORVEL_PROBE_OUT: its arguments, which of
// the standard streams are /dev/null, which descriptors above 2 are open, its session and
// its folder. Written to a temp name and renamed, so a reader never sees half a report.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool is_dev_null(int fd) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

}  // namespace

int main(int argc, char** argv) {
  const char* out = std::getenv("TORVEL_PROBE_OUT");
  if (out == nullptr) return 2;
  std::string report;
  for (int i = 0; i < argc; ++i) report += std::string("arg ") + argv[i] + "\n";
  for (int fd = 0; fd < 3; ++fd) report += "fd" + std::to_string(fd) + (is_dev_null(fd) ? " null\n" : " other\n");
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (struct dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fd > 2 && fd != ::dirfd(d)) report += "open " + std::to_string(fd) + "\n";
    }
    ::closedir(d);
  }
  report += "sid " + std::to_string(::getsid(0)) + "\n";
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) report += std::string("cwd ") + cwd + "\n";
  if (const char* v = std::getenv("PROBE_VALUE")) report += std::string("env ") + v + "\n";

  std::string tmp = std::string(out) + ".part";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return 3;
  std::fputs(report.c_str(), f);
  std::fclose(f);
  return std::rename(tmp.c_str(), out) == 0 ? 0 : 4;
}
