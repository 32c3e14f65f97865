// `hazeloom farm status`: each frame's state from what is on disk and what
// Slurm says. An output that exists and whose header reads is done (the
// render writes each through a temporary renamed into place, so a file is
// whole or absent); a frame without one is running or pending while its
// chunk's task is in the queue, else failed, with the reason its log gives.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Farm.h"
#include "FrameRange.h"
#include "ImageIO.h"
#include "SequencePath.h"

namespace hzcli {

namespace {

namespace fs = std::filesystem;

bool isLocal(const std::string& jobId) {
  return jobId.rfind("local", 0) == 0;
}

// Slurm's task states that have not started yet.
bool waiting(const std::string& state) {
  return state == "PENDING" || state == "REQUEUED" || state == "REQUEUE_HOLD" ||
         state == "REQUEUE_FED" || state == "SUSPENDED" || state == "RESV_DEL_HOLD";
}

// "ID|STATE" lines of squeue or sacct: the state of each "JOB_TASK".
std::map<std::string, std::string> statesOf(const std::string& text) {
  std::map<std::string, std::string> states;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    std::string state = line.substr(bar + 1);
    state = state.substr(0, state.find_first_of("| "));  // "CANCELLED by 0" -> "CANCELLED"
    states[line.substr(0, bar)] = state;
  }
  return states;
}

struct Log {
  std::string path;
  std::vector<std::string> lines;
  bool exists = false;
  bool ended = false;  // the script's "EXIT:" line
};

Log readLog(const std::string& path) {
  Log log;
  log.path = path;
  std::ifstream f(path);
  log.exists = static_cast<bool>(f);
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("EXIT: ", 0) == 0) log.ended = true;
    log.lines.push_back(line);
  }
  return log;
}

// The first line of a log that reads as an error.
std::string firstErrorLine(const Log& log) {
  for (const std::string& line : log.lines) {
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("error") != std::string::npos || lower.find("cancelled") != std::string::npos ||
        lower.rfind("hazeloom: ", 0) == 0 || lower.rfind("failed: ", 0) == 0 ||
        lower.rfind("slurmstepd: ", 0) == 0)
      return line;
  }
  return "";
}

// Why a frame that its task did not write failed.
void explainFailure(FrameStatus& s, const Log& log, const std::string& accounted) {
  s.log = log.path;
  const std::string tag = "FAILED: frame " + std::to_string(s.frame) + ": ";
  for (auto it = log.lines.rbegin(); it != log.lines.rend(); ++it) {
    if (it->rfind(tag, 0) == 0) {
      s.message = it->substr(tag.size());
      s.logLine = *it;
      return;
    }
  }
  if (!log.exists) {
    s.log.clear();
    s.message = "its task left no log (it never started)";
    return;
  }
  s.logLine = firstErrorLine(log);
  if (!accounted.empty() && accounted != "COMPLETED") {
    s.message = "its task ended " + accounted + " before writing it";
  } else if (!log.ended) {
    s.message = "its task ended before writing it (cancelled, out of time, or its node died)";
  } else {
    s.message = "its task ended without writing it";
  }
}

const char* stateName(FrameState s) {
  switch (s) {
    case FrameState::Done: return "done";
    case FrameState::Failed: return "failed";
    case FrameState::Running: return "running";
    default: return "pending";
  }
}

}  // namespace

int FarmStatus::count(FrameState s) const {
  return static_cast<int>(std::count_if(frames.begin(), frames.end(),
                                        [s](const FrameStatus& f) { return f.state == s; }));
}

FarmStatus farmStatus(const FarmJob& job) {
  FarmStatus status;
  // The latest submission of each chunk.
  std::vector<const FarmSubmission*> latest(job.chunks.size(), nullptr);
  std::vector<std::string> slurmJobs;
  for (const FarmSubmission& s : job.submissions) {
    for (int c : s.chunks) latest[static_cast<size_t>(c)] = &s;
    if (!isLocal(s.job)) slurmJobs.push_back(s.job);
  }
  std::map<std::string, std::string> queued, accounted;
  bool queueKnown = true;
  if (!slurmJobs.empty()) {
    std::string ids;
    for (const std::string& id : slurmJobs) ids += (ids.empty() ? "" : ",") + id;
    std::string out, err;
    // A job Slurm has forgotten makes `squeue -j` fail: then every job is
    // listed and ours picked out.
    int code = runProgram({"squeue", "-h", "-r", "-j", ids, "-o", "%i|%T"}, out, err);
    if (code != 0) code = runProgram({"squeue", "-h", "-r", "-o", "%i|%T"}, out, err);
    if (code != 0) {
      queueKnown = false;
      status.warnings.push_back(
          "squeue failed, so frames whose task's log has not ended are counted as running: " + err);
    }
    queued = statesOf(out);
    // Accounting may be off (sacct then fails): the logs tell the rest.
    if (runProgram({"sacct", "-n", "-P", "-X", "-j", ids, "-o", "JobID,State"}, out, err) == 0)
      accounted = statesOf(out);
  }
  SequencePath output;
  std::string error;
  parseSequencePath(job.output, output, error);
  for (size_t c = 0; c < job.chunks.size(); ++c) {
    const FarmSubmission* sub = latest[c];
    const std::string task = sub ? sub->job + "_" + std::to_string(c) : "";
    const auto inQueue = queued.find(task);
    const Log log = sub ? readLog(chunkLog(job, static_cast<int>(c), sub->job)) : Log{};
    // A task that may still run: a local runner alive, or a Slurm task while
    // the queue cannot be asked; either until its log has ended.
    const bool mayRun =
        sub && !log.ended &&
        (isLocal(sub->job) ? sub->runner > 0 && kill(static_cast<pid_t>(sub->runner), 0) == 0
                           : !queueKnown);
    const auto acct = accounted.find(task);
    for (int f : job.chunks[c]) {
      FrameStatus s;
      s.frame = f;
      s.chunk = static_cast<int>(c);
      s.task = task;
      ReadInfo info;
      Failure unreadable;
      if (probeImage(output.at(f), info, unreadable, std::numeric_limits<int64_t>::max())) {
        s.state = FrameState::Done;
      } else if (inQueue != queued.end()) {
        s.state = waiting(inQueue->second) ? FrameState::Pending : FrameState::Running;
      } else if (mayRun) {
        s.state = FrameState::Running;
      } else if (!sub) {
        s.state = FrameState::Failed;
        s.message = "never submitted";
      } else {
        s.state = FrameState::Failed;
        explainFailure(s, log, acct == accounted.end() ? "" : acct->second);
      }
      status.frames.push_back(std::move(s));
    }
  }
  return status;
}

int statusExitCode(const FarmStatus& status) {
  if (status.count(FrameState::Failed) > 0) return kExitIO;
  return status.count(FrameState::Done) == static_cast<int>(status.frames.size()) ? kExitOk
                                                                                  : kExitNotDone;
}

std::string describeStatus(const FarmJob& job, const FarmStatus& status) {
  std::ostringstream s;
  s << job.dir << ": job " << job.name << ", " << status.frames.size() << " frames in "
    << job.chunks.size() << " chunks: " << status.count(FrameState::Done) << " done, "
    << status.count(FrameState::Failed) << " failed, " << status.count(FrameState::Running)
    << " running, " << status.count(FrameState::Pending) << " pending\n";
  for (const FrameStatus& f : status.frames) {
    if (f.state != FrameState::Failed) continue;
    s << "failed: frame " << f.frame << " (chunk " << f.chunk
      << (f.task.empty() ? "" : ", task " + f.task) << "): " << f.message << "\n";
    if (!f.log.empty())
      s << "  log " << f.log << (f.logLine.empty() ? "" : ": " + f.logLine) << "\n";
  }
  // Running and pending frames by chunk.
  for (FrameState state : {FrameState::Running, FrameState::Pending}) {
    for (size_t c = 0; c < job.chunks.size(); ++c) {
      std::vector<int> frames;
      std::string task;
      for (const FrameStatus& f : status.frames) {
        if (f.chunk == static_cast<int>(c) && f.state == state) {
          frames.push_back(f.frame);
          task = f.task;
        }
      }
      if (frames.empty()) continue;
      s << stateName(state) << ": frames " << frameListText(frames, ", ") << " (chunk " << c
        << ", task " << task << ")\n";
    }
  }
  for (const std::string& w : status.warnings) s << "warning: " << w << "\n";
  if (statusExitCode(status) == kExitIO)
    s << "hazeloom farm resubmit " << job.dir << " renders the failed frames again\n";
  return s.str();
}

std::string statusJson(const FarmJob& job, const FarmStatus& status) {
  nlohmann::ordered_json j;
  j["farm_dir"] = job.dir;
  j["job_name"] = job.name;
  j["total"] = status.frames.size();
  for (FrameState state :
       {FrameState::Done, FrameState::Failed, FrameState::Running, FrameState::Pending})
    j[stateName(state)] = status.count(state);
  j["complete"] = statusExitCode(status) == kExitOk;
  j["frames"] = nlohmann::ordered_json::array();
  for (const FrameStatus& f : status.frames) {
    nlohmann::ordered_json e = {
        {"frame", f.frame}, {"chunk", f.chunk}, {"task", f.task}, {"state", stateName(f.state)}};
    if (f.state == FrameState::Failed) {
      e["message"] = f.message;
      e["log"] = f.log;
      e["log_line"] = f.logLine;
    }
    j["frames"].push_back(e);
  }
  j["warnings"] = status.warnings;
  // Log lines may hold bytes that are not UTF-8 (a path): replaced, not thrown.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace hzcli
