// The log file, written through its one message: the first hide that a host
// does not report back.
#include <sys/stat.h>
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

fs::perms permsOf(const fs::path& p) {
  return fs::symlink_status(p).permissions() & fs::perms::all;
}

// The per-user state folder is made when missing, for the user alone; an
// absolute XDG_STATE_HOME names it, a relative one counts as unset.
TEST(Log, TheStateFolderIsMadeForTheUserAlone) {
  TempDir home, state;
  struct Case {
    const char* what;
    std::optional<std::string> xdg;
    fs::path folder;
  } cases[] = {
      {"home", std::nullopt, logFolder(home.path())},
      {"XDG_STATE_HOME", state.path().string(), state.path() / "hazeloom"},
      {"relative XDG_STATE_HOME", "relative/state", logFolder(home.path())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScopedHome scope(home.path().string());
    const ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    ModuleCopy module;
    writeTheLogLine(module.path());
    EXPECT_EQ(permsOf(c.folder), fs::perms::owner_all);
    EXPECT_EQ(permsOf(c.folder / "Hazeloom.log"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(readFile(c.folder / "Hazeloom.log").ends_with(kLine));
    EXPECT_FALSE(fs::exists(home.path() / "Library"));
    EXPECT_FALSE(fs::exists("relative"));
    fs::remove_all(c.folder);
  }
}

// A link planted in the log's place, to a file the size limit would empty, is
// neither followed nor replaced.
void expectLinkLeftAlone(const fs::path& log, const std::string& modulePath) {
  TempDir elsewhere;
  const fs::path target = elsewhere.path() / "precious";
  const std::string kept(1048577, 'x');  // over the limit: a followed link would empty it
  std::ofstream(target, std::ios::binary) << kept;
  fs::create_symlink(target, log);
  writeTheLogLine(modulePath);
  EXPECT_TRUE(fs::is_symlink(log));
  EXPECT_TRUE(readFile(target) == kept) << "the linked file was changed";
  fs::remove(log);
}

TEST(Log, APlantedLinkIsNotFollowed) {
  LogHome home;
  const ScopedHome scope(home.dir.path().string());
  ModuleCopy module;
  expectLinkLeftAlone(home.logFile(), module.path());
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

// Without a home folder (unset, empty or relative) the log goes to /tmp, a
// folder anyone can write: a link planted there is refused too. One test, so
// that no other test of this run uses /tmp/Hazeloom.log at the same time.
TEST(Log, WithoutHomeTheLineGoesToTmp) {
  const fs::path tmpLog = "/tmp/Hazeloom.log";
  struct stat st {};
  if (lstat(tmpLog.c_str(), &st) == 0 && (st.st_uid != geteuid() || !S_ISREG(st.st_mode))) {
    GTEST_SKIP() << tmpLog << " is not a file of this user";
  }
  for (const std::optional<std::string>& home :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{"relative/home"}}) {
    SCOPED_TRACE(home ? "HOME " + *home : "HOME unset");
    const ScopedHome scope(home);
    std::error_code ec;
    const uintmax_t size = fs::exists(tmpLog) ? fs::file_size(tmpLog, ec) : 0;
    ModuleCopy module;
    writeTheLogLine(module.path());
    const std::string text = readFile(tmpLog);
    const std::string added =
        size > 1048576 ? text : text.substr(std::min<size_t>(text.size(), size));
    EXPECT_TRUE(added.ends_with(kLine)) << added;
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1);
    EXPECT_FALSE(fs::exists("relative"));
  }

  // The planted link: the log is set aside for it and put back afterwards.
  const ScopedHome scope(std::nullopt);
  const fs::path aside = tmpLog.string() + ".hz-test-" + std::to_string(getpid());
  std::error_code ec;
  fs::rename(tmpLog, aside, ec);
  ModuleCopy module;
  expectLinkLeftAlone(tmpLog, module.path());
  if (!ec) fs::rename(aside, tmpLog, ec);
}

}  // namespace
}  // namespace hzplug
