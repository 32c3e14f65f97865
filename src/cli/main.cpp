// hazeloom: renders stills and image sequences through the Hazeloom plug-in.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "CliArgs.h"
#include "Demo.h"
#include "Interrupt.h"
#include "Params.h"
#include "Plugin.h"
#include "Render.h"

namespace {

using namespace hzcli;

int report(const Failure& failure) {
  std::fprintf(messageStream(), "hazeloom: %s\n", failure.message.c_str());
  return failure.code;
}

int runCommand(const CliArgs& args) {
  if (args.command == Command::Demo) {
    DemoOptions demo;
    demo.dir = args.demoDir;
    demo.plugin = args.plugin;
    demo.threads = args.threads;
    demo.jobs = args.jobs;
    demo.verbosity = args.verbosity;
    return runDemo(demo);
  }
  Failure failure;
  hzhost::Host host;
  const int threads = args.command == Command::Render ? args.render.threads : args.threads;
  if (!openPlugin(args.plugin, threads, host, failure)) return report(failure);
  if (args.command == Command::About) {
    std::fputs(host.aboutText().c_str(), stdout);
    std::fputc('\n', stdout);
    return kExitOk;
  }
  ControlSet controls;
  if (!describeControls(host, controls, failure)) return report(failure);
  if (args.command == Command::Params) {
    int blur = 0;
    if (args.blur && !parseBlurType(controls, *args.blur, blur, failure)) return report(failure);
    const std::string text =
        args.json ? describeJson(controls, blur) : describeText(controls, blur);
    std::fputs(text.c_str(), stdout);
    return kExitOk;
  }
  RenderPlan plan;
  if (!planRender(host, controls, args.render, plan, failure)) return report(failure);
  plan.pluginPath = findPlugin(args.plugin);
  if (args.render.dryRun) {
    std::fputs(describePlan(plan).c_str(), stdout);
    return kExitOk;
  }
  return runRender(host, plan, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  CliArgs args;
  Failure failure;
  if (!parseArgs(argc, argv, args, failure)) return report(failure);
  if (args.command == Command::Version) {
    std::fputs(versionText().c_str(), stdout);
    return kExitOk;
  }
  if (args.command == Command::Help || args.help) {
    std::fputs(helpText(args.command).c_str(), stdout);
    return kExitOk;
  }
  if (args.verbosity < 2) quietLibraries();
  installInterruptHandlers();
  int code = kExitOk;
  // Nothing may end the process without a message: an exception that no
  // stage caught ends the command.
  try {
    code = runCommand(args);
  } catch (const std::bad_alloc&) {
    code = report({kExitIO, "out of memory"});
  } catch (const std::exception& e) {
    code = report({kExitRender, std::string("internal error: ") + e.what()});
  }
  // A signal that came while nothing was rendering still ends the run as
  // interrupted.
  return interruptExitCode() ? interruptExitCode() : code;
}
