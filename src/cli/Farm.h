// `hazeloom farm`: a sequence rendered as a Slurm job array, one task per
// chunk of frames. The farm folder holds the batch script every task runs
// (job.sh, with every render option frozen into it), the job's record
// (farm.json: the chunks and each submission) and the tasks' logs (logs/).
// No scheduler of our own: sbatch, squeue and sacct are asked; `--local N`
// runs the same script on N worker processes of this machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CliArgs.h"
#include "Exit.h"

namespace hzcli {

// One sbatch (or local run) of some of the chunks.
struct FarmSubmission {
  std::string job;          // Slurm's job id, or "local" + the runner's pid
  std::vector<int> chunks;  // the array task ids, which are the chunks' indices
  int64_t runner = 0;       // the pid of a local run's runner (0 for Slurm)
};

struct FarmJob {
  std::string dir;     // absolute
  std::string name;    // the Slurm job name, also the default folder's name
  std::string binary;  // the hazeloom each task runs, absolute
  // The render's words after the binary, paths absolute, without frames.
  std::vector<std::string> render;
  std::string input, output;  // the sequences, absolute
  std::vector<std::vector<int>> chunks;
  int retries = 0;
  int maxRunning = 0;               // tasks at once, 0: no limit
  std::vector<std::string> sbatch;  // the user's sbatch options, as given
  std::vector<FarmSubmission> submissions;
};

constexpr const char* kFarmScript = "job.sh";
constexpr const char* kFarmRecord = "farm.json";
constexpr const char* kFarmLogs = "logs";

// `word` as one bash word that stands for itself: single quotes, or $'...'
// with escapes where it holds control characters (a newline among them), so
// that no value can end a line, a quote or a command of the script.
std::string shellQuote(const std::string& word);

// `frames` cut into chunks of `size`, in order.
std::vector<std::vector<int>> chunkFrames(const std::vector<int>& frames, int size);

// The batch script of the job.
std::string batchScript(const FarmJob& job);

// The log of a chunk's task in one submission: logs/chunk-K.job-ID.log.
std::string chunkLog(const FarmJob& job, int chunk, const std::string& jobId);
// sbatch's --output pattern giving the same names (% in the folder escaped).
std::string slurmLogPattern(const FarmJob& job);

// The sbatch command line (without the program) that submits `chunks`.
std::vector<std::string> sbatchArgs(const FarmJob& job, const std::vector<int>& chunks);
// "0-29" or "3,7,12": an --array value.
std::string arrayValue(const std::vector<int>& chunks);

// farm.json: written whole (a temporary renamed into place) and read back.
bool writeFarmRecord(const FarmJob& job, Failure& failure);
bool readFarmRecord(const std::string& dir, FarmJob& job, Failure& failure);

// The program's path on $PATH (or `name` itself when it holds a '/'); empty
// when there is none.
std::string findProgram(const std::string& name);

// The words as the null-terminated array exec and spawn take; points into
// `words`, which must outlive it.
std::vector<char*> wordPointers(std::vector<std::string>& words);

// Runs argv (argv[0] looked up on $PATH) without a shell, its stdout in
// `out`, its stderr in `err`; the exit code, 127 when it could not start.
int runProgram(const std::vector<std::string>& argv, std::string& out, std::string& err);

// What the status command finds, frame by frame.
enum class FrameState { Done, Failed, Running, Pending };

struct FrameStatus {
  int frame = 0;
  int chunk = 0;
  FrameState state = FrameState::Pending;
  std::string task;     // "12_3" (Slurm) or "local4711_3"
  std::string message;  // why it failed
  std::string log;      // the log that says so
  std::string logLine;  // the line of it
};

struct FarmStatus {
  std::vector<FrameStatus> frames;  // in the job's order
  std::vector<std::string> warnings;
  int count(FrameState s) const;
};

// The state of every frame: from the outputs, the queue (squeue), the
// accounting (sacct, where it runs) and the tasks' logs.
FarmStatus farmStatus(const FarmJob& job);
// Its report for people, or as JSON.
std::string describeStatus(const FarmJob& job, const FarmStatus& status);
std::string statusJson(const FarmJob& job, const FarmStatus& status);
// 0 when every frame is done, kExitNotDone while some run or wait, kExitIO
// when some failed.
int statusExitCode(const FarmStatus& status);

// The farm command (submit, status, resubmit); returns the exit code.
int runFarm(const CliArgs& args);

}  // namespace hzcli
