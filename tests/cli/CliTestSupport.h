// Running the real hazeloom binary on tiny procedural images, and comparing
// the files it writes.
#pragma once

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SanitizerBuild.h"

namespace clitest {

namespace fs = std::filesystem;

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Starts hazeloom with `args`; stdout and stderr go to files in `dir` named
// after `tag`. Everything is prepared before fork(): the child of a threaded
// process may only call async-signal-safe functions (no malloc).
// `memoryLimit` (bytes, 0 none) caps the child's address space.
inline pid_t spawn(const std::vector<std::string>& args, const fs::path& dir, int stdoutFd = -1,
                   const std::string& tag = "", rlim_t memoryLimit = 0) {
  std::vector<std::string> all = {HZ_CLI_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outPath = (dir / (tag + "stdout.txt")).string();
  const std::string errPath = (dir / (tag + "stderr.txt")).string();
  const pid_t pid = fork();
  if (pid == 0) {
    const int out =
        stdoutFd >= 0 ? stdoutFd : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    if (memoryLimit) {
      const struct rlimit limit = {memoryLimit, memoryLimit};
      setrlimit(RLIMIT_AS, &limit);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

inline int exitCodeOf(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts `args` with stdout on a pipe, sends `sig` once the first line has
// come (a frame finished, mid-run), and returns what stdout held; the exit
// code is then exitCodeOf(pid).
inline std::string signalAfterFirstLine(const std::vector<std::string>& args, const fs::path& dir,
                                        int sig, pid_t& pid) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid = spawn(args, dir, fds[1]);
  close(fds[1]);
  std::string seen;
  char buf[256];
  while (seen.find('\n') == std::string::npos) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  kill(pid, sig);
  while (read(fds[0], buf, sizeof buf) > 0) {
  }
  close(fds[0]);
  return seen;
}

// Each test works in a fresh folder, removed afterwards.
class CliTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/hz-cli-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  Result run(const std::vector<std::string>& args, rlim_t memoryLimit = 0) {
    Result r;
    r.code = exitCodeOf(spawn(args, dir_, -1, "", memoryLimit));
    r.out = slurp(dir_ / "stdout.txt");
    r.err = slurp(dir_ / "stderr.txt");
    return r;
  }

  // Runs several commands at once (they must not write the same files).
  std::vector<Result> runAll(const std::vector<std::vector<std::string>>& commands) {
    std::vector<pid_t> pids;
    for (size_t i = 0; i < commands.size(); ++i) {
      pids.push_back(spawn(commands[i], dir_, -1, "run" + std::to_string(i) + "-"));
    }
    std::vector<Result> results(commands.size());
    for (size_t i = 0; i < commands.size(); ++i) {
      const std::string tag = "run" + std::to_string(i) + "-";
      results[i].code = exitCodeOf(pids[i]);
      results[i].out = slurp(dir_ / (tag + "stdout.txt"));
      results[i].err = slurp(dir_ / (tag + "stderr.txt"));
      fs::remove(dir_ / (tag + "stdout.txt"));
      fs::remove(dir_ / (tag + "stderr.txt"));
    }
    return results;
  }

  // Files left in the folder whose names mark them as temporaries.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (n.find(".tmp") != std::string::npos) found.push_back(n);
    }
    return found;
  }

  fs::path dir_;
};

// Pixels of a file, as floats, with the channels it has.
struct Pixels {
  int width = 0, height = 0, channels = 0;
  OIIO::TypeDesc format;
  std::vector<float> v;
  bool ok = false;
};

inline Pixels readPixels(const std::string& path) {
  Pixels p;
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in) return p;
  p.width = in->spec().width;
  p.height = in->spec().height;
  p.channels = in->spec().nchannels;
  p.format = in->spec().format;
  p.v.resize(static_cast<size_t>(p.width) * p.height * p.channels);
  p.ok = in->read_image(0, 0, 0, p.channels, OIIO::TypeDesc::FLOAT, p.v.data());
  return p;
}

// The raw samples of a file in its own type (for bit-exact comparisons).
inline std::vector<uint8_t> rawSamples(const std::string& path) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in) return {};
  std::vector<uint8_t> raw(in->spec().image_bytes());
  if (!in->read_image(0, 0, 0, in->spec().nchannels, in->spec().format, raw.data())) return {};
  return raw;
}

// The largest difference between two files' samples (infinity when they
// differ in size or channels).
inline double maxDifference(const std::string& a, const std::string& b) {
  const Pixels pa = readPixels(a), pb = readPixels(b);
  if (!pa.ok || !pb.ok || pa.width != pb.width || pa.height != pb.height ||
      pa.channels != pb.channels) {
    return INFINITY;
  }
  double d = 0;
  for (size_t i = 0; i < pa.v.size(); ++i)
    d = std::max(d, static_cast<double>(std::fabs(pa.v[i] - pb.v[i])));
  return d;
}

// Writes a w x h test picture of `nch` channels with distinct values per
// pixel; `seed` varies the content. `values(x, y, c)` in [0, 1].
template <class F>
void writePicture(const std::string& path, int w, int h, int nch, OIIO::TypeDesc type, F values,
                  bool unassociated = true) {
  std::vector<float> px(static_cast<size_t>(w) * h * nch);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < nch; ++c)
        px[(static_cast<size_t>(y) * w + x) * nch + c] = values(x, y, c);
    }
  }
  OIIO::ImageSpec header(w, h, nch, type);
  if (nch == 4) {
    header.alpha_channel = 3;
    if (unassociated) header.attribute("oiio:UnassociatedAlpha", 1);
  }
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, header) && out->write_image(OIIO::TypeDesc::FLOAT, px.data()))
      << path;
  out->close();
}

// A busy pattern with every alpha level and straight colour under alpha 0.
inline float pattern(int x, int y, int c, int seed = 0) {
  const unsigned h = static_cast<unsigned>(x) * 73856093u ^ static_cast<unsigned>(y) * 19349663u ^
                     static_cast<unsigned>(c + 1) * 83492791u ^
                     static_cast<unsigned>(seed) * 2654435761u;
  if (c == 3) return ((h >> 7) % 256) / 255.0f;
  return ((h >> 3) % 1024) / 1023.0f;
}

// The CRC-32 of PNG chunks.
inline uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A small PNG whose header declares `w` x `h` pixels.
inline void writeOversizedPng(const std::string& file, uint32_t w, uint32_t h) {
  writePicture(file, 2, 2, 3, OIIO::TypeDesc::UINT8,
               [](int x, int y, int c) { return pattern(x, y, c); });
  std::string bytes = slurp(file);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put(16, w);  // IHDR data starts at 16, after the signature and the chunk's length and type
  put(20, h);
  put(29, crc32(reinterpret_cast<const uint8_t*>(bytes.data()) + 12, 17));
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace clitest
