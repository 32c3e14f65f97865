// The farm job's files: the batch script, the record, the logs' names; and
// the programs it runs (sbatch, squeue, sacct), started without a shell.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Farm.h"
#include "FrameRange.h"

extern char** environ;

namespace hzcli {

namespace fs = std::filesystem;

std::string shellQuote(const std::string& word) {
  // The cast matters where char is signed: bytes of UTF-8 text would be negative, pass as below
  // 0x20 and be escaped as control characters.
  const bool control = std::any_of(word.begin(), word.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  std::string q;
  if (!control) {
    q = "'";
    // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
    // added and a new one opened: it's becomes 'it'\''s'. An empty word becomes '', which still
    // counts as an argument.
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }
  q = "$'";
  for (char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      q += '\\';
      q += c;
    } else if (u < 0x20 || u == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);  // always two digits: \xHH ends there
      q += hex;
    } else {
      q += c;
    }
  }
  return q + "'";
}

std::vector<std::vector<int>> chunkFrames(const std::vector<int>& frames, int size) {
  std::vector<std::vector<int>> chunks;
  // The size must be at least 1, as 0 would never advance. Ten frames in chunks of 4 give 4, 4 and
  // 2; no frames give no chunks.
  for (size_t i = 0; i < frames.size(); i += static_cast<size_t>(size)) {
    const size_t end = std::min(frames.size(), i + static_cast<size_t>(size));
    chunks.emplace_back(frames.begin() + static_cast<std::ptrdiff_t>(i),
                        frames.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return chunks;
}

std::string batchScript(const FarmJob& job) {
  std::ostringstream s;
  s << "#!/bin/bash\n"
    << "# hazeloom farm job " << job.name << ": " << job.chunks.size() << " chunks of "
    << shellQuote(job.output) << "\n"
    << "# One array task per chunk: the task id picks the chunk. Submitted by\n"
    << "# `hazeloom farm submit`; run a chunk by hand with\n"
    << "#   SLURM_ARRAY_TASK_ID=K bash job.sh\n"
    << "# Every argument is quoted: no path or value below can change what runs.\n"
    << "set -u\n"
    << "chunks=(\n";
  // The order is the contract with Slurm: a chunk's position in this array is the task id that
  // selects it and the index in job.chunks.
  for (const std::vector<int>& c : job.chunks) s << "  " << shellQuote(frameListText(c)) << "\n";
  s << ")\n"
    << "hazeloom=" << shellQuote(job.binary) << "\n"
    << "render=(\n";
  for (const std::string& w : job.render) s << "  " << shellQuote(w) << "\n";
  // The id is matched as digits before the arithmetic test, since bash would evaluate other text
  // there as an expression. Exit codes 4 and 5 are kExitIO and kExitRender; with retries at 2 they
  // allow three runs in all. readLog in the status code takes a line starting with "EXIT: " as the
  // sign that the script came to its end, so that wording must stay the same on both sides.
  s << ")\n"
    << "retries=" << job.retries << "\n"
    << "task=${SLURM_ARRAY_TASK_ID:-}\n"
    << "if ! [[ $task =~ ^[0-9]+$ ]] || (( task >= ${#chunks[@]} )); then\n"
    << "  echo \"hazeloom farm: no chunk '$task': run as a task of the job array, or set\" \\\n"
    << "    \"SLURM_ARRAY_TASK_ID to 0-$(( ${#chunks[@]} - 1 ))\" >&2\n"
    << "  exit 2\n"
    << "fi\n"
    << "frames=${chunks[task]}\n"
    << "echo \"CHUNK: $task frames $frames on ${HOSTNAME:-?} job ${SLURM_ARRAY_JOB_ID:-none}\"\n"
    << "# Frames already written and newer than what they read are left alone, so\n"
    << "# a chunk run again renders only what is missing; a failed frame is tried\n"
    << "# again up to $retries times (a usage error or an interruption is not).\n"
    << "attempt=0\n"
    << "while :; do\n"
    << "  \"$hazeloom\" \"${render[@]}\" --frames=\"$frames\" --skip-existing=newer \\\n"
    << "    --skip-bad-frames --progress lines\n"
    << "  code=$?\n"
    << "  if (( (code != 4 && code != 5) || attempt >= retries )); then break; fi\n"
    << "  attempt=$(( attempt + 1 ))\n"
    << "  echo \"RETRY: chunk $task, try $attempt of $retries after exit $code\"\n"
    << "done\n"
    << "echo \"EXIT: $code\"\n"
    << "exit \"$code\"\n";
  return s.str();
}

// This must name the same file as slurmLogPattern, which leaves the filling in to Slurm: chunk 3
// of job 12 gives chunk-3.job-12.log in both.
std::string chunkLog(const FarmJob& job, int chunk, const std::string& jobId) {
  return (fs::path(job.dir) / kFarmLogs /
          ("chunk-" + std::to_string(chunk) + ".job-" + jobId + ".log"))
      .string();
}

std::string slurmLogPattern(const FarmJob& job) {
  std::string dir;
  for (char c : (fs::path(job.dir) / kFarmLogs).string())
    dir += c == '%' ? "%%" : std::string(1, c);
  return dir + "/chunk-%a.job-%A.log";
}

std::string arrayValue(const std::vector<int>& chunks) {
  return frameListText(chunks);
}

std::vector<std::string> sbatchArgs(const FarmJob& job, const std::vector<int>& chunks) {
  std::string array = "--array=" + arrayValue(chunks);
  // Slurm reads a % after the ids as the limit on tasks running at once: chunks 0 to 29 with a
  // limit of 4 give --array=0-29%4.
  if (job.maxRunning > 0) array += "%" + std::to_string(job.maxRunning);
  std::vector<std::string> a = {"--parsable", array, "--job-name=" + job.name, "--chdir=" + job.dir,
                                "--output=" + slurmLogPattern(job)};
  a.insert(a.end(), job.sbatch.begin(), job.sbatch.end());
  a.push_back((fs::path(job.dir) / kFarmScript).string());
  return a;
}

bool writeFarmRecord(const FarmJob& job, Failure& failure) {
  nlohmann::ordered_json j;
  j["format"] = 1;
  j["name"] = job.name;
  j["binary"] = job.binary;
  j["render"] = job.render;
  j["input"] = job.input;
  j["output"] = job.output;
  j["chunks"] = job.chunks;
  j["retries"] = job.retries;
  j["max_running"] = job.maxRunning;
  j["sbatch"] = job.sbatch;
  j["submissions"] = nlohmann::ordered_json::array();
  for (const FarmSubmission& s : job.submissions) {
    j["submissions"].push_back({{"job", s.job}, {"chunks", s.chunks}, {"runner", s.runner}});
  }
  const fs::path path = fs::path(job.dir) / kFarmRecord;
  // In the same folder as the record, so the rename stays within one file system and replaces the
  // old record in one step; a reader sees the old text or the new.
  const fs::path temp = fs::path(job.dir) / ("." + std::string(kFarmRecord) + ".tmp");
  std::string text;
  // dump throws on text that is not UTF-8. Doing it before the file is opened leaves the disk
  // untouched in that case.
  try {
    text = j.dump(1);
  } catch (const nlohmann::json::type_error&) {
    return fail(failure, kExitUsage, "a path or value of the job is not UTF-8 text");
  }
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f << text << "\n";
    // Closed before the test because buffered text may reach the file only now, and a full disk
    // would otherwise go unnoticed.
    f.close();
    if (!f) return fail(failure, kExitIO, "cannot write " + temp.string());
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) return fail(failure, kExitIO, "cannot write " + path.string() + ": " + ec.message());
  return true;
}

bool readFarmRecord(const std::string& dir, FarmJob& job, Failure& failure) {
  const fs::path path = fs::path(dir) / kFarmRecord;
  std::ifstream f(path, std::ios::binary);
  // A folder whose record cannot be opened counts as a wrong argument (kExitUsage), while a record
  // that cannot be understood is a file error (kExitIO).
  if (!f) {
    return fail(failure, kExitUsage,
                dir + " is not a farm folder: it has no " + kFarmRecord +
                    " (hazeloom farm submit writes one)");
  }
  try {
    const nlohmann::json j = nlohmann::json::parse(f);
    // Clears what the caller's job held, as submissions are appended below. The folder is not
    // stored in the record, so it is taken from the argument and made absolute here.
    job = FarmJob{};
    job.dir = fs::absolute(dir).lexically_normal().string();
    while (job.dir.size() > 1 && job.dir.back() == '/') job.dir.pop_back();
    job.name = j.at("name").get<std::string>();
    job.binary = j.at("binary").get<std::string>();
    job.render = j.at("render").get<std::vector<std::string>>();
    job.input = j.at("input").get<std::string>();
    job.output = j.at("output").get<std::string>();
    job.chunks = j.at("chunks").get<std::vector<std::vector<int>>>();
    job.retries = j.at("retries").get<int>();
    job.maxRunning = j.at("max_running").get<int>();
    job.sbatch = j.at("sbatch").get<std::vector<std::string>>();
    for (const nlohmann::json& s : j.at("submissions")) {
      job.submissions.push_back({s.at("job").get<std::string>(),
                                 s.at("chunks").get<std::vector<int>>(),
                                 s.at("runner").get<int64_t>()});
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(failure, kExitIO, path.string() + " is damaged: " + e.what());
  }
  // farmStatus uses these ids as indices without checking them, so a bad one has to be stopped
  // here.
  for (const FarmSubmission& s : job.submissions) {
    for (int c : s.chunks) {
      if (c < 0 || static_cast<size_t>(c) >= job.chunks.size())
        return fail(failure, kExitIO, path.string() + " is damaged: no chunk " + std::to_string(c));
    }
  }
  return true;
}

std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    std::error_code ec;
    // Directories can have the execute bit too, so access alone would accept one.
    if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
  }
  return "";
}

std::vector<char*> wordPointers(std::vector<std::string>& words) {
  // The pointers go stale when the vector grows or one of its strings is changed, so build this
  // last, just before the call that needs it.
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (std::string& w : words) pointers.push_back(w.data());
  pointers.push_back(nullptr);
  return pointers;
}

int runProgram(const std::vector<std::string>& argv, std::string& out, std::string& err) {
  constexpr int kCannotStart = 127;
  out.clear();
  err.clear();
  const std::string program = findProgram(argv.front());
  if (program.empty()) {
    err = argv.front() + ": not found on the PATH";
    return kCannotStart;
  }
  int outPipe[2], errPipe[2];
  // Close-on-exec shuts the pipes' own descriptors in the child, while the copies that dup2 makes
  // on its stdout and stderr stay open.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return kCannotStart;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return kCannotStart;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> words = argv;
  std::vector<char*> args = wordPointers(words);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the pipes would keep a writer and the reads below
  // would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  // Both pipes drained together: a child filling one while we wait on the
  // other would never end.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* into[2] = {&out, &err};
  int open = spawned == 0 ? 2 : 0;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report only POLLHUP, so that counts as readable as well; the read then
      // returns 0. poll skips entries whose descriptor was set to -1.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  if (spawned != 0) {
    err = argv.front() + ": cannot start";
    return kCannotStart;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is told as a shell does: 128 plus its number, so SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace hzcli
