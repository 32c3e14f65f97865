// The image library's entry (see Images.h). It opens its own plug-in host and
// runs with its own message stream and signal handlers.
#include <cstddef>
#include <cstdio>
#include <string>
#include <type_traits>

#include "CommandRun.h"
#include "Demo.h"
#include "Farm.h"
#include "Images.h"
#include "Params.h"
#include "Plugin.h"
#include "Render.h"

namespace {

using namespace hzcli;

// Demo takes its fields one by one and Farm the whole arguments; whatever else reaches here is a
// render. A render goes through four steps that each need the one before: open the plug-in in a
// host, read its controls, plan against them, then run. The first failure ends the chain with its
// exit code.
int runImageCommand(const CliArgs& args) {
  if (args.command == Command::Demo) {
    DemoOptions demo;
    demo.dir = args.demoDir;
    demo.plugin = args.plugin;
    demo.threads = args.threads;
    demo.jobs = args.jobs;
    demo.verbosity = args.verbosity;
    return runDemo(demo);
  }
  if (args.command == Command::Farm) return runFarm(args);
  Failure failure;
  hzhost::Host host;
  if (!openPlugin(args.plugin, args.render.threads, host, failure)) return reportFailure(failure);
  ControlSet controls;
  if (!describeControls(host, controls, failure)) return reportFailure(failure);
  RenderPlan plan;
  if (!planRender(host, controls, args.render, plan, failure)) return reportFailure(failure);
  plan.pluginPath = findPlugin(args.plugin);
  // A dry run has by now opened the plug-in and planned in full, so it fails on the same arguments
  // as a real render would up to this point.
  if (args.render.dryRun) {
    std::fputs(describePlan(plan).c_str(), stdout);
    return kExitOk;
  }
  return runRender(host, plan, nullptr);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int hazeloom_images_run(
    const hzcli::CliArgs& args, std::size_t argsSize) {
  // Compared before any field of args is read, because a different layout would put the fields at
  // other offsets.
  if (argsSize != sizeof(hzcli::CliArgs)) {
    return reportFailure(
        {kExitPluginLoad, std::string(kImagesFile) + " is from another build of hazeloom"});
  }
  return runGuarded(args, runImageCommand);
}
// A symbol looked up by name carries no type, so a drift from ImagesEntry becomes a compile error
// here.
static_assert(std::is_same_v<decltype(&hazeloom_images_run), hzcli::ImagesEntry>);
