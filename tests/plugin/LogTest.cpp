// The log file, written through its one message: the first hide that a host
// does not report back.
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <regex>

#include "UITestSupport.h"

namespace hzplug {
namespace {

std::string localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32] = "";
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

const std::string kLine = std::string(": ") + kUnreportedMessage + "\n";

TEST(Log, LineIsStampedAndGoesToTheUsersLogFolder) {
  LogHome home;
  const ScopedHome scope(home.dir.path().string());
  ModuleCopy module;
  const std::string before = localNow();
  writeTheLogLine(module.path());
  const std::string after = localNow();

  const std::string text = readFile(home.logFile());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m, std::regex(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) Hazeloom 1\.1\.0(: .*\n)$)")))
      << text;
  EXPECT_GE(m[1].str(), before);
  EXPECT_LE(m[1].str(), after);
  EXPECT_EQ(m[2].str(), kLine);
}

// A missing log folder is not created and nothing goes elsewhere.
TEST(Log, MissingLogFolderWritesNothing) {
  TempDir home;
  const ScopedHome scope(home.path().string());
  ModuleCopy module;
  writeTheLogLine(module.path());
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(Log, AFullLogIsEmptiedFirst) {
  struct Case {
    size_t size;
    bool emptied;
  };
  for (const Case c : {Case{1048576, false}, Case{1048577, true}}) {
    SCOPED_TRACE(c.size);
    LogHome home;
    const ScopedHome scope(home.dir.path().string());
    const std::string old(c.size, 'x');
    std::ofstream(home.logFile(), std::ios::binary) << old;
    ModuleCopy module;
    writeTheLogLine(module.path());

    const std::string text = readFile(home.logFile());
    const std::string added = c.emptied ? text : text.substr(std::min(text.size(), c.size));
    EXPECT_EQ(text.size(), (c.emptied ? 0 : c.size) + added.size());
    if (!c.emptied) {
      EXPECT_EQ(text.compare(0, c.size, old), 0);
    }
    EXPECT_EQ(added.size(),
              std::string("2026-03-01 14:05:09 Hazeloom 1.1.0").size() + kLine.size());
    EXPECT_TRUE(added.ends_with(kLine)) << added;
  }
}

// Without a home folder the log goes to /tmp, a file other programs may share.
TEST(Log, WithoutHomeTheLineGoesToTmp) {
  const fs::path tmpLog = "/tmp/Hazeloom.log";
  std::error_code ec;
  if (fs::exists(tmpLog) && access(tmpLog.c_str(), W_OK) != 0) {
    GTEST_SKIP() << tmpLog << " belongs to someone else";
  }
  for (const std::optional<std::string>& home :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    SCOPED_TRACE(home ? "HOME empty" : "HOME unset");
    const ScopedHome scope(home);
    const uintmax_t size = fs::exists(tmpLog) ? fs::file_size(tmpLog, ec) : 0;
    ModuleCopy module;
    writeTheLogLine(module.path());
    const std::string text = readFile(tmpLog);
    const std::string added =
        size > 1048576 ? text : text.substr(std::min<size_t>(text.size(), size));
    EXPECT_TRUE(added.ends_with(kLine)) << added;
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1);
  }
}

}  // namespace
}  // namespace hzplug
