// `hazeloom farm` without a cluster: the script run by local workers, the
// status and resubmit from what the tasks left, the missing sbatch, and a
// batch script that no path or value can make run anything else. The same
// commands on a real Slurm cluster are in tests/farm/.
#include <cstdlib>

#include "FarmShot.h"

namespace {

using namespace clitest;

class Farm : public CliTest {
 protected:
  void makeShot(int first, int last) {
    for (int f = first; f <= last; ++f) writeShotFrame(path(frameName("in", f)), f);
  }
  std::string shot(const std::string& stem) const { return path(stem + ".####.png"); }
};

// A path of the test process's environment, set for one test.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value)
      : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::string old_;
};

// --local 3 runs the chunks (of 5, across which the tracked blur reads its
// neighbours) and writes the files one render writes; status then says done.
TEST_F(Farm, LocalWorkersWriteWhatOneRenderWrites) {
  makeShot(1, 12);
  ASSERT_EQ(run(joined({"render", shot("in"), shot("ref"), "-q"}, trackedBlur(12))).code, 0);
  const Result r = run(joined({"farm", "submit", shot("in"), shot("out"), "--chunk", "5", "--local",
                               "3", "--farm-dir", path("farm")},
                              trackedBlur(12)));
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  expectSameFiles(dir_, "out", "ref", 1, 12);
  EXPECT_NE(r.out.find("12 frames in 3 chunks: 12 done, 0 failed"), std::string::npos) << r.out;
  for (int chunk = 0; chunk < 3; ++chunk) {
    bool found = false;
    for (const auto& e : fs::directory_iterator(path("farm/logs"))) {
      found |= e.path().filename().string().rfind("chunk-" + std::to_string(chunk) + ".job-local",
                                                  0) == 0;
    }
    EXPECT_TRUE(found) << "no log of chunk " << chunk;
  }
  const Result status = run({"farm", "status", path("farm"), "--json"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("\"done\": 12"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"complete\": true"), std::string::npos) << status.out;
  EXPECT_TRUE(temporaries().empty());
}

// A damaged input frame fails in its task (after its retries), and so do its
// neighbours, whose tracked blur reads it; the status shows each with its
// task and log line, and a resubmit once it is repaired runs that chunk
// alone and finishes the shot.
TEST_F(Farm, FailedFrameIsToldAndResubmitted) {
  makeShot(1, 9);
  std::ofstream(path(frameName("in", 5)), std::ios::trunc) << "damaged";
  Result r = run(joined({"farm", "submit", shot("in"), shot("out"), "--chunk", "3", "--local", "2",
                         "--retries", "2", "--farm-dir", path("farm")},
                        trackedBlur(9)));
  EXPECT_EQ(r.code, 4) << r.err << r.out;
  EXPECT_NE(r.err.find("chunk 1 (frames 4-6) failed (exit 4)"), std::string::npos) << r.err;

  r = run({"farm", "status", path("farm")});
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.out.find("6 done, 3 failed, 0 running, 0 pending"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("failed: frame 5 (chunk 1, task local"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": FAILED: frame 5: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("in.0005.png"), std::string::npos) << r.out;
  r = run({"farm", "status", path("farm"), "--json"});
  EXPECT_NE(r.out.find("\"failed\": 3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"log_line\": \"FAILED: frame 5: "), std::string::npos) << r.out;
  // The frame was tried three times in its task.
  std::string log;
  for (const auto& e : fs::directory_iterator(path("farm/logs"))) {
    if (e.path().filename().string().rfind("chunk-1.", 0) == 0) log = slurp(e.path());
  }
  EXPECT_NE(log.find("RETRY: chunk 1, try 2 of 2 after exit 4"), std::string::npos) << log;
  EXPECT_EQ(log.find("RETRY: chunk 1, try 3"), std::string::npos) << log;

  r = run({"farm", "resubmit", path("farm"), "--dry-run"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("'--array=1'"), std::string::npos) << r.out;

  writeShotFrame(path(frameName("in", 5)), 5);
  ASSERT_EQ(run(joined({"render", shot("in"), shot("ref"), "-q"}, trackedBlur(9))).code, 0);
  r = run({"farm", "resubmit", path("farm"), "--local", "2"});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.err.find("running 1 chunks here"), std::string::npos) << r.err;
  expectSameFiles(dir_, "out", "ref", 1, 9);
  EXPECT_EQ(run({"farm", "status", path("farm")}).code, 0);
  r = run({"farm", "resubmit", path("farm")});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("nothing to resubmit: every frame is done"), std::string::npos) << r.err;
}

// Without sbatch on the PATH submit says so (exit 2) and writes nothing;
// --dry-run still prints the script and the array.
TEST_F(Farm, NoSlurmIsAClearError) {
  makeShot(1, 4);
  const ScopedPath noSlurm(path("empty-bin"));
  Result r = run({"farm", "submit", shot("in"), shot("out"), "--chunk", "3", "--farm-dir",
                  path("farm"), "--blur", "gaussian"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("sbatch not found on the PATH"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(path("farm")));

  r = run({"farm", "submit", shot("in"), shot("out"), "--chunk", "3", "--farm-dir", path("farm"),
           "--blur", "gaussian", "--partition", "render", "-n"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("#!/bin/bash\n"), std::string::npos);
  EXPECT_NE(r.out.find("# array: 0-1 (2 tasks of up to 3 frames, 4 frames)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("'--partition=render'"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(path("farm")));

  // Bad farm options are usage errors before anything is planned.
  const struct {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{"farm", "submit", shot("in"), shot("out"), "--chunk", "0"}, 2, "--chunk"},
      {{"farm", "submit", shot("in"), shot("out"), "--job-name", "a/b", "-n"}, 2, "--job-name"},
      {{"farm", "submit", shot("in"), path("one.png"), "--frames", "1", "-n"}, 2, "sequence"},
      {{"farm", "status", path("nowhere")}, 2, "is not a farm folder"},
      {{"farm", "launch"}, 2, "is not submit, status or resubmit"},
  };
  for (const auto& c : cases) {
    r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back() << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// Paths and values are frozen into the script as quoted words: a folder named
// with quotes, $(...), backquotes and a newline is rendered into as named,
// and nothing else runs.
TEST_F(Farm, NoPathOrValueChangesWhatTheScriptRuns) {
  const std::string hostile = "it's \"$(touch pwned)\" `touch pwned2` $HOME\nx; touch pwned3";
  fs::create_directories(dir_ / hostile);
  for (int f = 1; f <= 3; ++f) writeShotFrame((dir_ / hostile / frameName("in", f)).string(), f);
  const std::string in = (dir_ / hostile / "in.####.png").string();
  const std::string out = (dir_ / hostile / "out.####.png").string();
  const std::string farm = (dir_ / hostile / "farm").string();
  const Result r =
      run({"farm", "submit", in, out, "--chunk", "2", "--local", "2", "--farm-dir", farm, "--blur",
           "gaussian", "--set", "Blurriness=2", "--sbatch-arg", "--comment=$(touch pwned4)\n'"});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  for (int f = 1; f <= 3; ++f)
    EXPECT_TRUE(readPixels((dir_ / hostile / frameName("out", f)).string()).ok) << f;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().rfind("pwned", 0), std::string::npos) << e.path();
  }
  // The script is valid bash whose every line is the template's or a quoted word.
  const std::string script = slurp(fs::path(farm) / "job.sh");
  EXPECT_NE(script.find("$'" + (dir_ / "it\\'s").string()), std::string::npos) << script;
  EXPECT_EQ(script.find("\nx; touch"), std::string::npos) << script;
}

}  // namespace
