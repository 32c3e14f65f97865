// Start-up: the binary binds no image library (the image commands load theirs
// beside it), and without that library they fail with a message, not a crash.
#include <sys/wait.h>

#include <cstdio>

#include "CliTestSupport.h"

namespace {

using namespace clitest;

struct Shell {
  int code = -1;
  std::string out;  // stdout and stderr
};

// Runs the words as one command line, each quoted for the shell.
Shell shell(const std::vector<std::string>& words, const std::string& environment = "") {
  std::string command = environment;
  for (const std::string& w : words) {
    command += " '";
    command += w;
    command += "'";
  }
  command += " 2>&1";
  Shell r;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.out.append(buf, n);
  const int status = pclose(pipe);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Every shared object the dynamic loader would map to start `binary`.
std::string loadedObjects(const std::string& binary) {
  return shell({binary}, "LD_TRACE_LOADED_OBJECTS=1").out;
}

class Startup : public CliTest {};

TEST_F(Startup, TheBinaryBindsNoImageLibrary) {
  const std::string ours = loadedObjects(HZ_CLI_BINARY);
  EXPECT_NE(ours.find("libc.so"), std::string::npos) << ours;
  EXPECT_EQ(ours.find("OpenImageIO"), std::string::npos) << ours;
  // The same look at this test program, which links OpenImageIO, finds it.
  const std::string tests = loadedObjects(fs::read_symlink("/proc/self/exe").string());
  EXPECT_NE(tests.find("libOpenImageIO"), std::string::npos) << tests;
}

// A copy of the binary with the image library missing or damaged: the
// commands that read no image still run; render (also -n) and demo end with
// the library's path and exit 3.
TEST_F(Startup, ImageCommandsWithoutTheImageLibraryFailWithAMessage) {
  const std::string bin = path("hazeloom");
  fs::copy_file(HZ_CLI_BINARY, bin);
  const std::string plugin =
      (fs::path(HZ_CLI_BINARY).parent_path() / ".." / "ae" / "Hazeloom.so").string();
  const std::string in = path("in.png");
  writePicture(in, 4, 4, 4, OIIO::TypeDesc::UINT8, [](int, int, int) { return 0.5f; });
  const std::string library = path("hazeloom-images.so");
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "missing");
    if (damaged) std::ofstream(library) << "not a library";
    EXPECT_EQ(shell({bin, "about", "--plugin", plugin}).code, 0);
    EXPECT_EQ(shell({bin, "params", "--blur", "box", "--plugin", plugin}).code, 0);
    const std::vector<std::vector<std::string>> imageCommands = {
        {bin, "render", in, path("out.png"), "--plugin", plugin},
        {bin, "render", "-n", in, path("out.png"), "--plugin", plugin},
        {bin, "demo", path("demo"), "--plugin", plugin}};
    for (const std::vector<std::string>& command : imageCommands) {
      const Shell r = shell(command);
      EXPECT_EQ(r.code, 3) << command[1] << "\n" << r.out;
      EXPECT_NE(r.out.find("cannot load the image library " + library), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(path("out.png")));
  }
}

}  // namespace
