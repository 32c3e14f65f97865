/*
 * Resolves one module path from an explicit path, an environment variable or the running binary's
 * folder, then loads and sets up that module in the caller's host. The searches report a miss as
 * an empty path, and openPlugin turns that, or a host error, into a Failure.
 */
#include "Plugin.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace hzcli {

namespace {

constexpr const char* kModuleFile = "Hazeloom.so";

}  // namespace

std::filesystem::path binaryDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

std::filesystem::path findCompanion(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path dir = binaryDir();
  // Without this stop, an empty folder would make the candidates relative to the working
  // directory.
  if (dir.empty()) return {};
  for (const std::filesystem::path& p : {dir / name, dir / kInstalledCompanions / name}) {
    // With ec, a candidate that cannot be examined counts as absent instead of throwing.
    // Normalizing is purely textual: /opt/bin/../lib/hazeloom/x becomes /opt/lib/hazeloom/x.
    if (std::filesystem::is_regular_file(p, ec)) return p.lexically_normal();
  }
  return {};
}

std::string findPluginNear(const std::filesystem::path& dir) {
  const char* env = std::getenv("HAZELOOM_PLUGIN");
  // Returned without an existence check, so a wrong value fails at load instead of falling back to
  // the folders. Set but empty counts as unset.
  if (env && *env) return env;
  std::error_code ec;
  if (!dir.empty()) {
    for (const std::filesystem::path& p :
         {dir / kModuleFile, dir / kInstalledCompanions / kModuleFile,
          dir / ".." / "ae" / kModuleFile, dir / ".." / "src" / "ae" / kModuleFile}) {
      if (std::filesystem::is_regular_file(p, ec)) return p.lexically_normal().string();
    }
  }
  return {};
}

std::string findPlugin(const std::string& explicitPath) {
  if (!explicitPath.empty()) return explicitPath;
  return findPluginNear(binaryDir());
}

bool openPlugin(const std::string& explicitPath, int threads, hzhost::Host& host,
                Failure& failure) {
  const std::string path = findPlugin(explicitPath);
  if (path.empty()) {
    return fail(failure, kExitPluginLoad,
                std::string("cannot find the plug-in module ") + kModuleFile +
                    " beside the hazeloom binary or in " + kInstalledCompanions +
                    "/; give --plugin PATH or set HAZELOOM_PLUGIN");
  }
  // Stored first, so that load() and setup() both run with the thread count in place.
  host.config().threads = threads;
  std::string error;
  if (!host.load(path, &error)) {
    return fail(failure, kExitPluginLoad, "cannot load the plug-in " + path + ": " + error);
  }
  if (!host.setup(&error)) {
    return fail(failure, kExitPluginLoad, "the plug-in " + path + " failed to set up: " + error);
  }
  return true;
}

}  // namespace hzcli
