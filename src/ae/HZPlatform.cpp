// The log file: its path, its safe opening, the size limit, the timestamped line.
#include "HZPlatform.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>

#include "Hazeloom.h"

namespace hzae {

namespace {

constexpr off_t kLogLimit = 1048576;  // bytes; a longer log is emptied before the next line
constexpr const char* kTmpLog = "/tmp/Hazeloom.log";

// An environment variable naming a folder; a relative one counts as unset, as
// it would point wherever the host's working folder happens to be.
std::string absoluteFolder(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? std::string(v) : std::string();
}

#if defined(__linux__)
// Creates the missing folders of an absolute path, each for the user alone.
bool makeFolders(const std::string& path) {
  for (size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1)) {
    if (mkdir(path.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}
#endif

// Built on every call, so a HOME changed while the process runs is followed.
// Linux has no $HOME/Library/Logs: the log goes to the per-user state folder
// ($XDG_STATE_HOME, else $HOME/.local/state) under hazeloom/, made when missing.
std::string logPath() {
#if defined(__linux__)
  std::string state = absoluteFolder("XDG_STATE_HOME");
  if (state.empty()) {
    const std::string home = absoluteFolder("HOME");
    if (!home.empty()) state = home + "/.local/state";
  }
  if (!state.empty()) {
    const std::string folder = state + "/hazeloom";
    return makeFolders(folder) ? folder + "/Hazeloom.log" : std::string();
  }
#else
  const std::string home = absoluteFolder("HOME");
  if (!home.empty()) return home + "/Library/Logs/Hazeloom.log";
#endif
  return kTmpLog;
}

// The log opened for appending, created for the user alone. A symbolic link,
// or a file that is not a plain file of this user with one name, is refused:
// in a folder others can write (/tmp) it could point at another file, which
// the size limit would then empty. Null on any failure.
std::FILE* openLog(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  const bool ours =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
  // Emptied through the descriptor: reopening by name could reach another file.
  if (!ours || (st.st_size > kLogLimit && ftruncate(fd, 0) != 0)) {
    close(fd);
    return nullptr;
  }
  std::FILE* f = fdopen(fd, "ab");
  if (!f) close(fd);
  return f;
}

}  // namespace

void logLine(const char* format, ...) {
  static std::mutex mu;
  const std::lock_guard<std::mutex> lock(mu);

  const std::string path = logPath();
  if (path.empty()) return;
  std::FILE* f = openLog(path);
  if (!f) return;

  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now != static_cast<std::time_t>(-1) && localtime_r(&now, &local)) {
    if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) stamp[0] = '\0';
  }

  std::fprintf(f, "%s %s %s: ", stamp, kProductName, kVersionText);
  va_list args;
  va_start(args, format);
  std::vfprintf(f, format, args);
  va_end(args);
  std::fputc('\n', f);
  std::fclose(f);
}

uint64_t memoryForRenders() {
  uint64_t most = UINT64_MAX;
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0)
    most = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit limit = {};
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      most = std::min<uint64_t>(most, limit.rlim_cur);
  }
#ifdef __linux__
  // The cgroup (v2) the process runs in: "0::/path" names it.
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    std::ifstream max("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
    uint64_t bytes = 0;
    if (max >> bytes) most = std::min(most, bytes);  // "max" reads as no number
  }
#endif
  return most;
}

}  // namespace hzae
