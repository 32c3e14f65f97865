// The log file: path from HOME, the size limit, the timestamped line.
#include "HZPlatform.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "Hazeloom.h"

namespace hzae {

namespace {

constexpr long kLogLimit = 1048576;  // bytes; a longer log is emptied before the next line

// Built on every call, so a HOME changed while the process runs is followed.
std::string logPath() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/Library/Logs/Hazeloom.log";
  return "/tmp/Hazeloom.log";
}

}  // namespace

void logLine(const char* format, ...) {
  static std::mutex mu;
  const std::lock_guard<std::mutex> lock(mu);

  const std::string path = logPath();
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return;
  if (std::fseek(f, 0, SEEK_END) == 0 && std::ftell(f) > kLogLimit) {
    std::fclose(f);
    f = std::fopen(path.c_str(), "wb");
    if (!f) return;
  }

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

}  // namespace hzae
