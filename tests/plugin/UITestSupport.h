// Support for the parameter-UI and log tests. The "host does not report
// HIDDEN" state lives for the whole life of a loaded module, so these tests
// load a private copy of the module (a module of its own, with fresh state),
// and point HOME at a temporary folder so that the log lands there (on Linux in
// its per-user state folder, .local/state/hazeloom/).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "HZHost.h"
#include "Hazeloom.h"

namespace hzplug {

namespace fs = std::filesystem;

// A fresh temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "hz-ui-XXXXXX").string();
    if (mkdtemp(templ.data())) path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A copy of the built module and its description, loadable as a module of its own.
class ModuleCopy {
 public:
  ModuleCopy() {
    const fs::path built(HZ_PLUGIN_MODULE);
    std::error_code ec;
    fs::copy_file(built, dir_.path() / built.filename(), ec);
    if (!ec) path_ = (dir_.path() / built.filename()).string();
    fs::path desc = built;
    desc.replace_extension(".effect");
    if (fs::exists(desc)) fs::copy_file(desc, dir_.path() / desc.filename(), ec);
  }
  // Empty when the copy failed.
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

// Sets an environment variable (or unsets it, for nullopt) for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    put(value);
  }
  ~ScopedEnv() { put(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void put(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Sets HOME (or unsets it, for nullopt) for one scope, with no XDG_STATE_HOME.
struct ScopedHome {
  explicit ScopedHome(const std::optional<std::string>& home) : home("HOME", home) {}
  ScopedEnv home;
  ScopedEnv state{"XDG_STATE_HOME", std::nullopt};
};

// The log's folder under a home: the per-user state folder.
inline fs::path logFolder(const fs::path& home) {
  return home / ".local" / "state" / "hazeloom";
}

// A temporary home folder with the user's log folder in it.
struct LogHome {
  LogHome() { fs::create_directories(logFolder(dir.path())); }
  fs::path logFile() const { return logFolder(dir.path()) / "Hazeloom.log"; }
  TempDir dir;
};

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline constexpr const char* kUnreportedMessage =
    "AEGP_GetDynamicStreamFlags does not report HIDDEN: controls are set on type changes only";

// Sets a host up on the module at `path` with the given faults and config.
inline void startHost(hzhost::Host& host, const std::string& path, bool hiddenUnreadable) {
  std::string error;
  ASSERT_TRUE(host.load(path, &error)) << error;
  host.faults().hiddenUnreadable = hiddenUnreadable;
  ASSERT_TRUE(host.setup(&error)) << error;
}

// Drives the module at `path` to its one log line: a host that accepts HIDDEN
// without reporting it, and an update that hides controls.
inline void writeTheLogLine(const std::string& path) {
  hzhost::Host host;
  startHost(host, path, true);
  // Gaussian: every other type's controls are hidden.
  ASSERT_TRUE(host.setValue(hzae::kBlurType, static_cast<int>(hz::BlurType::Gaussian)));
  EXPECT_TRUE(host.updateParamsUI().ok());
  EXPECT_TRUE(host.unreleased().empty());
  EXPECT_TRUE(host.violations().empty());
}

}  // namespace hzplug
