// hazeloom: renders stills and image sequences through the Hazeloom plug-in.
// The commands that read or write images run in the image library (Images.h),
// loaded only for them.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "CliArgs.h"
#include "CommandRun.h"
#include "Images.h"
#include "Params.h"
#include "Plugin.h"

namespace {

using namespace hzcli;

// about and params: the plug-in alone.
int runPluginCommand(const CliArgs& args) {
  Failure failure;
  hzhost::Host host;
  if (!openPlugin(args.plugin, args.threads, host, failure)) return reportFailure(failure);
  if (args.command == Command::About) {
    std::fputs(host.aboutText().c_str(), stdout);
    std::fputc('\n', stdout);
    return kExitOk;
  }
  ControlSet controls;
  if (!describeControls(host, controls, failure)) return reportFailure(failure);
  int blur = 0;
  if (args.blur && !parseBlurType(controls, *args.blur, blur, failure)) {
    return reportFailure(failure);
  }
  const std::string text = args.json ? describeJson(controls, blur) : describeText(controls, blur);
  std::fputs(text.c_str(), stdout);
  return kExitOk;
}

// Loads the image library (beside the binary, or where it is installed) and
// runs the command in it. The library stays loaded until the process ends:
// its handlers and threads live as long.
int runWithImages(const CliArgs& args) {
  const std::filesystem::path found = findCompanion(kImagesFile);
  const std::string path = found.empty() ? (binaryDir() / kImagesFile).string() : found.string();
  std::string why = found.empty()
                        ? std::string("not beside the binary nor in ") + kInstalledCompanions + "/"
                        : std::string();
  ImagesEntry entry = nullptr;
  if (!found.empty()) {
    // Lazy: binding every function of its hundreds of libraries up front
    // would cost more than the binary's own start-up did.
    void* library = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (library) entry = reinterpret_cast<ImagesEntry>(dlsym(library, kImagesEntryName));
    if (!entry) {
      const char* error = dlerror();
      why = error ? error : "no entry";
    }
  }
  if (!entry) {
    return reportFailure({kExitPluginLoad, "cannot load the image library " + path + ": " + why});
  }
  return entry(args, sizeof(CliArgs));
}

}  // namespace

int main(int argc, char** argv) {
  CliArgs args;
  Failure failure;
  if (!parseArgs(argc, argv, args, failure)) return reportFailure(failure);
  if (args.command == Command::Version) {
    std::fputs(versionText().c_str(), stdout);
    return kExitOk;
  }
  if (args.command == Command::Help || args.help) {
    std::fputs(helpText(args.command).c_str(), stdout);
    return kExitOk;
  }
  if (args.command == Command::Render || args.command == Command::Demo ||
      args.command == Command::Farm) {
    return runWithImages(args);
  }
  return runGuarded(args, runPluginCommand);
}
