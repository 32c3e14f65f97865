// Finding and starting the plug-in module.
#pragma once

#include <filesystem>
#include <string>

#include "Exit.h"
#include "HZHost.h"

namespace hzcli {

// The folder of the running binary; empty when it cannot be known.
std::filesystem::path binaryDir();

// Where the binary's companions (the module, the image library) are
// installed, relative to the binary's folder: PREFIX/lib/hazeloom beside
// PREFIX/bin.
inline constexpr const char* kInstalledCompanions = "../lib/hazeloom";

// The companion file `name` of this binary: beside it, else in the installed
// folder (kInstalledCompanions). Empty when neither exists.
std::filesystem::path findCompanion(const std::string& name);

// The module to load: `explicitPath` when given; else $HAZELOOM_PLUGIN when
// set; else the module beside this binary or in its installed folder, then
// the module of the build tree (../ae/ beside the binary). Empty when none
// exists.
std::string findPlugin(const std::string& explicitPath);
// The same search for a client module in `dir`: $HAZELOOM_PLUGIN, the module
// in `dir` or in its installed folder, then the build tree's (../ae/ for the command, ../src/ae/
// for the folders of the client modules at the top of the build).
std::string findPluginNear(const std::filesystem::path& dir);

// Loads the module into `host` with `threads` pool threads (0: all cores) and
// sends global and parameter setup. Fails with kExitPluginLoad.
bool openPlugin(const std::string& explicitPath, int threads, hzhost::Host& host, Failure& failure);

}  // namespace hzcli
