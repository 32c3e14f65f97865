// `hazeloom farm submit` and `resubmit`: the render planned as `render -n`
// would (so a bad option fails here, not in 30 tasks), frozen into the farm
// folder's script, and its chunks handed to sbatch as a job array or run by
// local worker processes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CommandRun.h"
#include "Farm.h"
#include "FrameRange.h"
#include "Interrupt.h"
#include "Params.h"
#include "Plugin.h"
#include "Render.h"

// Declared by hand because POSIX leaves that to the program; startLocalTask copies this list to
// build each task's environment.
extern char** environ;

namespace hzcli {

namespace {

namespace fs = std::filesystem;

// Resolves against the current directory and folds "." and ".." by text alone, so the path need
// not exist. A trailing '/' survives.
std::string absolute(const std::string& path) {
  return fs::absolute(path).lexically_normal().string();
}

void say(const std::string& text) {
  std::fprintf(messageStream(), "hazeloom: %s\n", text.c_str());
}

// A job name names a folder and a Slurm job: letters, digits, '.', '_', '-'.
bool safeName(const std::string& name) {
  // "." and ".." would pass the character test below but name folders that exist already, so they
  // are refused by name.
  return !name.empty() && name != "." && name != ".." &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) {
           // The unsigned char parameter matters: isalnum is undefined for a negative char, such
           // as a byte of a UTF-8 name.
           return std::isalnum(c) || c == '.' || c == '_' || c == '-';
         });
}

// From OUTPUT's file name up to its first frame number: "soft.####.exr" ->
// "soft"; other characters become '_'.
std::string defaultJobName(const SequencePath& output) {
  // With OUTPUT "out/####.exr" the leading text is "out/", whose file name is empty, and the
  // fallback at the end applies.
  std::string name = fs::path(output.text.front()).filename().string();
  while (!name.empty() && (name.back() == '.' || name.back() == '_' || name.back() == '-'))
    name.pop_back();
  // Works byte by byte: "my shot" becomes "my_shot", and a two-byte UTF-8 letter becomes two
  // underscores.
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
  }
  // Only an empty name can fail here: the trimming has removed "." and "..", and the loop has
  // replaced every other bad character.
  return safeName(name) ? name : "hazeloom";
}

// The render options as each task runs them: paths absolute (tasks start
// elsewhere), the module the one found now, the frames left to the script.
std::vector<std::string> frozenRender(const RenderArgs& r, const RenderPlan& plan) {
  // The subcommand and the two paths come first. After them an option is written only when it was
  // set or differs from its default, which keeps the script's command short.
  std::vector<std::string> w = {"render", absolute(r.input), absolute(r.output)};
  auto add = [&w](const std::string& option, const std::string& value) {
    w.push_back(option);
    w.push_back(value);
  };
  if (r.blur) add("--blur", *r.blur);
  for (const std::string& s : r.sets) add("--set", s);
  for (const std::string& l : r.layers) {
    // Only the part after the first '=' is a path: in /work, "bg=a.exr" becomes "bg=/work/a.exr".
    // Without a '=', npos + 1 wraps to 0 and the whole text is taken as the path.
    const size_t eq = l.find('=');
    add("--layer", l.substr(0, eq + 1) + absolute(l.substr(eq + 1)));
  }
  if (r.depth != 0) add("--depth", std::to_string(r.depth));
  if (r.type) add("-d", fileTypeName(*r.type));
  if (r.downsample != 1) add("--downsample", std::to_string(r.downsample));
  if (r.maxPixels != kDefaultMaxPixels) add("--max-pixels", std::to_string(r.maxPixels));
  if (r.pixelAspect) {
    char text[64];
    // 17 significant digits bring back exactly the same double when a task parses the text;
    // std::to_string would keep six decimals.
    std::snprintf(text, sizeof text, "%.17g", *r.pixelAspect);
    add("--pixel-aspect", text);
  }
  if (r.draft) w.push_back("--draft");
  if (r.threads != 0) add("--threads", std::to_string(r.threads));
  if (r.jobs != 1) add("--jobs", std::to_string(r.jobs));
  // submit fills plan.pluginPath before it calls this function; with an empty path the option is
  // left out.
  if (!plan.pluginPath.empty()) add("--plugin", absolute(plan.pluginPath));
  if (!r.codec.empty()) add("--codec", r.codec);
  if (!r.pixFmt.empty()) add("--pix-fmt", r.pixFmt);
  // This and the next test ask whether a value was given, not whether it is nonzero, so an
  // explicit 0 is passed on.
  if (r.crf) add("--crf", std::to_string(*r.crf));
  if (r.quality) add("--quality", std::to_string(*r.quality));
  // Written as a fraction so that a rate such as 24000/1001 stays exact.
  if (r.frameRate) {
    add("--frame-rate",
        std::to_string(r.frameRate->first) + "/" + std::to_string(r.frameRate->second));
  }
  if (r.noClobber) w.push_back("--no-clobber");
  if (r.verbosity >= 2) w.push_back("-v");
  return w;
}

// One line to paste into a shell: the arguments are quoted, the program name is taken as it is.
std::string commandText(const std::string& program, const std::vector<std::string>& args) {
  std::string text = program;
  for (const std::string& a : args) {
    text += ' ';
    text += shellQuote(a);
  }
  return text;
}

std::string scriptPath(const FarmJob& job) {
  return (fs::path(job.dir) / kFarmScript).string();
}

// Starts `bash job.sh` as array task `chunk` of `jobId`, its output in the
// chunk's log; 0 when it could not start.
pid_t startLocalTask(const FarmJob& job, int chunk, const std::string& jobId,
                     const std::string& bash) {
  // The command may itself run inside an array task. Its SLURM_ARRAY_ variables are dropped so
  // that the two set below are the only ones the script sees.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("SLURM_ARRAY_", 0) != 0) env.push_back(v);
  }
  env.push_back("SLURM_ARRAY_TASK_ID=" + std::to_string(chunk));
  env.push_back("SLURM_ARRAY_JOB_ID=" + jobId);
  // Taken once env is complete: another push_back could move the strings the pointers refer to.
  // Both vectors must live until posix_spawn returns.
  std::vector<char*> envp = wordPointers(env);
  // Local copies, because argv needs writable char pointers and the parameters are const.
  std::string program = bash, script = scriptPath(job);
  char* argv[] = {program.data(), script.data(), nullptr};
  const std::string log = chunkLog(job, chunk, jobId);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Tasks run side by side, so none of them may read from the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added. stdout must already be the log when it is
  // copied to stderr, or errors would go to the caller's stdout.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, job.dir.c_str());
  pid_t pid = 0;
  // posix_spawn does not search the PATH, so `bash` must be a full path. It returns an error
  // number instead of setting errno; 0 can stand for failure because no child has that pid.
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : 0;
}

// Runs `chunks` with `workers` local processes, each the job's script as
// its task; then tells the status. An interruption stops the tasks.
int runLocal(FarmJob& job, const std::vector<int>& chunks, int workers) {
  const std::string bash = findProgram("bash");
  if (bash.empty()) return reportFailure({kExitUsage, "bash not found on the PATH"});
  // For process 4711 the id is "local4711"; it takes the place of Slurm's job id in the log names
  // and the record.
  const std::string jobId = "local" + std::to_string(getpid());
  // Recorded before the first task starts, so a record that cannot be written stops the run with
  // nothing launched. The last field is this process's pid; an sbatch submission stores 0 there.
  job.submissions.push_back({jobId, chunks, getpid()});
  Failure failure;
  if (!writeFarmRecord(job, failure)) return reportFailure(failure);
  say("running " + std::to_string(chunks.size()) + " chunks here, " + std::to_string(workers) +
      " at once; logs in " + (fs::path(job.dir) / kFarmLogs).string());
  std::vector<std::pair<pid_t, int>> running;  // pid, chunk
  size_t next = 0;
  constexpr auto kPoll = std::chrono::milliseconds(20);
  // Each round looks for an interruption, fills the free slots, then collects finished tasks. It
  // ends when no chunk is left to start and no task is running.
  while (next < chunks.size() || !running.empty()) {
    if (interruptExitCode()) {
      // All tasks are signalled before the first wait, so they shut down together. The blocking
      // waits then leave no child behind, and chunks not yet started stay unstarted.
      for (const auto& [pid, chunk] : running) kill(pid, SIGTERM);
      for (const auto& [pid, chunk] : running) waitpid(pid, nullptr, 0);
      return interruptExitCode();
    }
    // `workers` must be above 0, or nothing would start and the outer loop would never end; launch
    // calls this function only then.
    while (next < chunks.size() && running.size() < static_cast<size_t>(workers)) {
      const int chunk = chunks[next++];
      const pid_t pid = startLocalTask(job, chunk, jobId, bash);
      // `next` has already moved on, so a chunk that cannot start is reported and passed over, not
      // tried again in this run.
      if (pid == 0) {
        say("chunk " + std::to_string(chunk) + ": cannot start " + bash);
        continue;
      }
      running.emplace_back(pid, chunk);
    }
    bool reaped = false;
    for (auto it = running.begin(); it != running.end();) {
      int status = 0;
      // WNOHANG makes waitpid return 0 at once for a task still running, so one long chunk delays
      // neither the others nor the interruption check.
      if (waitpid(it->first, &status, WNOHANG) != it->first) {
        ++it;
        continue;
      }
      // A task killed by a signal gets the shell's usual code: SIGTERM, 15, gives 143.
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      const std::string what = "chunk " + std::to_string(it->second) + " (frames " +
                               frameListText(job.chunks[static_cast<size_t>(it->second)], ", ") +
                               ")";
      if (code == 0) {
        say(what + " done");
      } else {
        say(what + " failed (exit " + std::to_string(code) + "), see " +
            chunkLog(job, it->second, jobId));
      }
      // erase returns the entry after the removed one, so the iterator is not advanced here.
      it = running.erase(it);
      reaped = true;
    }
    // Sleeps only when no task ended in this round; after a reaped one the loop goes straight back
    // to fill the free slot.
    if (!reaped) std::this_thread::sleep_for(kPoll);
  }
  // The exit code comes from the job's status as farmStatus finds it, not from the task codes seen
  // above.
  const FarmStatus status = farmStatus(job);
  std::fputs(describeStatus(job, status).c_str(), stdout);
  return statusExitCode(status);
}

const char* const kNoSbatch =
    "sbatch not found on the PATH: Slurm's commands are not on this machine. "
    "--local N renders the chunks here with N worker processes; --dry-run shows the script";

// Hands `chunks` to sbatch (or the local workers) and records the submission.
int launch(FarmJob& job, const std::vector<int>& chunks, const FarmArgs& farm) {
  if (farm.local > 0) return runLocal(job, chunks, farm.local);
  std::string out, err;
  const std::vector<std::string> args = sbatchArgs(job, chunks);
  std::vector<std::string> argv = {"sbatch"};
  argv.insert(argv.end(), args.begin(), args.end());
  const int code = runProgram(argv, out, err);
  // Keeps the text before the first ';' or line end: "4711;alpha" gives "4711". With neither
  // present, find_first_of returns npos and the whole text is kept.
  const std::string id = out.substr(0, out.find_first_of(";\n"));
  const bool digits =
      std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c); });
  // Exit code 0 is not enough: the output must also start with a job number. The empty test is
  // needed because all_of is true for an empty id.
  if (code != 0 || id.empty() || !digits) {
    return reportFailure({kExitIO, "sbatch failed (exit " + std::to_string(code) +
                                       "): " + (err.empty() ? out : err)});
  }
  // Unlike runLocal, this can only record after the launch, since the id comes from sbatch.
  job.submissions.push_back({id, chunks, 0});
  Failure failure;
  if (!writeFarmRecord(job, failure)) return reportFailure(failure);
  std::printf(
      "submitted job %s: %zu task%s (--array=%s) of up to %zu frames\n"
      "follow it: hazeloom farm status %s   (squeue -j %s)\n"
      "logs: %s\n",
      id.c_str(), chunks.size(), chunks.size() == 1 ? "" : "s", arrayValue(chunks).c_str(),
      job.chunks.front().size(), shellQuote(job.dir).c_str(), id.c_str(),
      chunkLog(job, chunks.front(), id).c_str());
  return kExitOk;
}

int submit(const CliArgs& args) {
  const FarmArgs& farm = args.farm;
  // A copy, so these two settings can be overridden for planning while `args` stays as the user
  // gave it.
  RenderArgs render = args.render;
  render.skipExisting = SkipExisting::No;
  render.dryRun = false;
  Failure failure;
  hzhost::Host host;
  // Each step feeds the next: the opened host describes its controls, and the plan needs both.
  if (!openPlugin(args.plugin, render.threads, host, failure)) return reportFailure(failure);
  ControlSet controls;
  if (!describeControls(host, controls, failure)) return reportFailure(failure);
  RenderPlan plan;
  if (!planRender(host, controls, render, plan, failure)) return reportFailure(failure);
  plan.pluginPath = findPlugin(args.plugin);
  for (const std::string& w : plan.warnings) say("warning: " + w);
  // The chunks are rendered by separate processes, so each frame needs a file of its own. A single
  // image or a movie is refused here, before anything is written.
  if (!plan.output.isSequence()) {
    return reportFailure(
        {kExitUsage, "farm submit renders a sequence: put #, @ or %04d in OUTPUT"});
  }
  FarmJob job;
  job.name = farm.jobName.empty() ? defaultJobName(plan.output) : farm.jobName;
  // A name from defaultJobName passes this test in every case, so the message can speak of
  // --job-name alone.
  if (!safeName(job.name)) {
    return reportFailure({kExitUsage, "--job-name \"" + job.name +
                                          "\": use letters, digits, '.', '_' and '-' only"});
  }
  // The default lies below the current directory, as in "hazeloom-farm/soft". The loop then drops
  // the trailing slashes that absolute() keeps, but leaves "/" itself alone.
  job.dir = absolute(farm.dir.empty() ? (fs::path("hazeloom-farm") / job.name).string() : farm.dir);
  while (job.dir.size() > 1 && job.dir.back() == '/') job.dir.pop_back();
  std::error_code ec;
  // Linux's link to the running executable gives a full path, however the command was typed.
  job.binary = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return reportFailure({kExitIO, "cannot tell this binary's path: " + ec.message()});
  job.render = frozenRender(render, plan);
  job.input = absolute(render.input);
  job.output = absolute(render.output);
  job.chunks = chunkFrames(plan.frames, farm.chunk);
  job.retries = farm.retries;
  job.maxRunning = farm.maxRunning;
  job.sbatch = farm.sbatch;
  // A chunk's index doubles as its array task number: four chunks give 0, 1, 2, 3.
  std::vector<int> all;
  for (size_t c = 0; c < job.chunks.size(); ++c) all.push_back(static_cast<int>(c));

  // Comes before the search for sbatch and before any write, so it works without Slurm and leaves
  // no folder behind.
  if (farm.dryRun) {
    std::fputs(batchScript(job).c_str(), stdout);
    std::printf("# array: %s (%zu tasks of up to %d frames, %zu frames)\n# %s\n",
                arrayValue(all).c_str(), all.size(), farm.chunk, plan.frames.size(),
                commandText("sbatch", sbatchArgs(job, all)).c_str());
    return kExitOk;
  }
  if (farm.local == 0 && findProgram("sbatch").empty()) {
    return reportFailure({kExitUsage, kNoSbatch});
  }
  // The record file marks a job, not the folder: an existing folder without a record is accepted.
  if (fs::exists(fs::path(job.dir) / kFarmRecord, ec)) {
    return reportFailure({kExitUsage, job.dir + " holds a farm job already: hazeloom farm " +
                                          "resubmit renders what it misses, or give another " +
                                          "--farm-dir"});
  }
  // Makes the job folder and the log folder in one call; folders that exist are no error. Opening
  // a log creates the file but not its folder, so this must precede launch.
  fs::create_directories(fs::path(job.dir) / kFarmLogs, ec);
  if (ec) return reportFailure({kExitIO, "cannot make " + job.dir + ": " + ec.message()});
  {
    const std::string script = scriptPath(job);
    std::ofstream f(script, std::ios::binary | std::ios::trunc);
    f << batchScript(job);
    // Closing flushes the buffer, so the test below also catches an error that shows only then,
    // such as a full disk.
    f.close();
    if (!f) return reportFailure({kExitIO, "cannot write " + script});
    fs::permissions(script, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
  }
  // Saved before launch, which adds the submission and saves again. If sbatch refuses the job, the
  // folder still holds a record that resubmit can read.
  if (!writeFarmRecord(job, failure)) return reportFailure(failure);
  return launch(job, all, farm);
}

// The render options and the chunks come from the record; launch takes only the choice between
// Slurm and local workers from this command line.
int resubmit(const CliArgs& args) {
  const FarmArgs& farm = args.farm;
  FarmJob job;
  Failure failure;
  if (!readFarmRecord(farm.dir, job, failure)) return reportFailure(failure);
  const FarmStatus status = farmStatus(job);
  for (const std::string& w : status.warnings) say("warning: " + w);
  // A chunk is resubmitted whole, so one with a failed frame waits while another of its frames is
  // running or pending. Otherwise two tasks could render the same chunk at once.
  std::vector<bool> missing(job.chunks.size(), false), busy(job.chunks.size(), false);
  for (const FrameStatus& f : status.frames) {
    const auto c = static_cast<size_t>(f.chunk);
    if (f.state == FrameState::Failed) missing[c] = true;
    if (f.state == FrameState::Running || f.state == FrameState::Pending) busy[c] = true;
  }
  std::vector<int> chunks;
  for (size_t c = 0; c < job.chunks.size(); ++c) {
    if (missing[c] && !busy[c]) chunks.push_back(static_cast<int>(c));
  }
  // Having nothing to start counts as success in both cases; the status only chooses the message.
  if (chunks.empty()) {
    say(statusExitCode(status) == kExitOk
            ? "nothing to resubmit: every frame is done"
            : "nothing to resubmit: the frames not done yet are running or pending");
    return kExitOk;
  }
  if (args.render.dryRun) {
    std::printf("# array: %s (%zu tasks)\n%s\n", arrayValue(chunks).c_str(), chunks.size(),
                commandText("sbatch", sbatchArgs(job, chunks)).c_str());
    return kExitOk;
  }
  if (farm.local == 0 && findProgram("sbatch").empty()) {
    return reportFailure({kExitUsage, kNoSbatch});
  }
  return launch(job, chunks, farm);
}

int status(const CliArgs& args) {
  FarmJob job;
  Failure failure;
  if (!readFarmRecord(args.farm.dir, job, failure)) return reportFailure(failure);
  const FarmStatus status = farmStatus(job);
  const std::string text = args.farm.json ? statusJson(job, status) : describeStatus(job, status);
  std::fputs(text.c_str(), stdout);
  // The exit code reflects the job's state, so a calling script can test it without parsing the
  // text.
  return statusExitCode(status);
}

}  // namespace

// The default branch takes every command other than the two named, so a new FarmCommand without a
// case here would print the status.
int runFarm(const CliArgs& args) {
  switch (args.farm.command) {
    case FarmCommand::Submit: return submit(args);
    case FarmCommand::Resubmit: return resubmit(args);
    default: return status(args);
  }
}

}  // namespace hzcli
