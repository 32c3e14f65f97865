// A bounded mutation run over the committed seed corpus (a small file of each
// input format): every mutated file is rendered by the real binary under a
// time limit. None may crash it, hang it, end it with an undocumented exit
// code, or render with exit 0 a file its reader flags.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "CliTestSupport.h"

namespace {

using namespace clitest;

#if HZ_TEST_ASAN
constexpr int kCasesPerSeed = 8;  // the sanitizers make each run several times slower
#else
constexpr int kCasesPerSeed = 16;
#endif
constexpr int kAtOnce = 2;
constexpr auto kTimeLimit = std::chrono::seconds(30);
// Far above any seed, far below what a declared size could make us allocate.
constexpr const char* kMaxPixels = "1000000";

// One mutated file of a seed.
std::string mutate(std::string bytes, std::mt19937& rng) {
  auto below = [&rng](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  const int edits = 1 + static_cast<int>(below(3));
  for (int e = 0; e < edits && !bytes.empty(); ++e) {
    switch (below(6)) {
      case 0:  // a few bits flipped
        for (int i = 0, n = 1 + static_cast<int>(below(4)); i < n; ++i)
          bytes[below(bytes.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:  // cut short
        bytes.resize(below(bytes.size()));
        break;
      case 2: {  // a size or offset field set to an extreme, either byte order
        static const uint32_t kExtremes[] = {0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u,
                                             0u,          0x10000u,    0x8001u};
        const uint32_t v = kExtremes[below(std::size(kExtremes))];
        const size_t at = below(bytes.size() >= 4 ? bytes.size() - 3 : 1);
        const bool big = below(2) == 0;
        for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
          bytes[at + i] = static_cast<char>(v >> (big ? 24 - 8 * i : 8 * i));
        break;
      }
      case 3: {  // a run of random bytes
        const size_t at = below(bytes.size());
        for (size_t i = 0, n = 1 + below(32); i < n && at + i < bytes.size(); ++i)
          bytes[at + i] = static_cast<char>(rng());
        break;
      }
      case 4: {  // a slice repeated
        const size_t from = below(bytes.size());
        const size_t n = std::min<size_t>(1 + below(64), bytes.size() - from);
        bytes.insert(below(bytes.size()), bytes.substr(from, n));
        break;
      }
      default:  // the header, where sizes and offsets live
        bytes[below(std::min<size_t>(bytes.size(), 64))] = static_cast<char>(rng());
        break;
    }
  }
  return bytes;
}

// Whether OpenImageIO reads the file without noting an error, as the tool
// reads it (at most four channels).
bool readsCleanly(const std::string& file) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(file, &config);
  if (!in) {
    OIIO::geterror();
    return false;
  }
  const OIIO::ImageSpec& h = in->spec();
  const int nch = std::min(h.nchannels, 4);
  std::vector<float> px(static_cast<size_t>(h.width) * h.height * nch);
  const bool ok = in->read_image(0, 0, 0, nch, OIIO::TypeDesc::FLOAT, px.data());
  const bool flagged = in->has_error();
  in->geterror();
  return ok && !flagged;
}

struct Case {
  std::string input, output, tag;
  pid_t pid = -1;
  std::chrono::steady_clock::time_point started;
  bool timedOut = false;
  int code = 0;
};

// Renders every case, a few at once, each killed past the time limit.
void runUnderLimit(std::vector<Case>& cases, const fs::path& dir) {
  size_t next = 0, done = 0;
  std::vector<Case*> running;
  while (done < cases.size()) {
    while (running.size() < kAtOnce && next < cases.size()) {
      Case& c = cases[next++];
      c.started = std::chrono::steady_clock::now();
      c.pid = spawn({"render", c.input, c.output, "--blur", "gaussian", "--set", "Blurriness=2",
                     "--max-pixels", kMaxPixels, "-q"},
                    dir, -1, c.tag);
      running.push_back(&c);
    }
    poll(nullptr, 0, 5);
    for (auto it = running.begin(); it != running.end();) {
      Case& c = **it;
      int status = 0;
      const pid_t r = waitpid(c.pid, &status, WNOHANG);
      if (r == 0 && std::chrono::steady_clock::now() - c.started > kTimeLimit) {
        c.timedOut = true;
        kill(c.pid, SIGKILL);
        waitpid(c.pid, &status, 0);
      } else if (r == 0) {
        ++it;
        continue;
      }
      c.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      ++done;
      it = running.erase(it);
    }
  }
}

// What every case must show: no hang, a documented exit code, a message and
// no output when it fails. Returns the number that rendered.
int checkCases(const std::vector<Case>& cases, const fs::path& dir, bool movies) {
  int rendered = 0;
  for (const Case& c : cases) {
    const std::string err = slurp(dir / (c.tag + "stderr.txt"));
    SCOPED_TRACE(c.input + "\n" + err);
    EXPECT_FALSE(c.timedOut) << "hang";
    // A usage error cannot come from a file; 0, 4 and 5 are what a file gives.
    EXPECT_TRUE(c.code == 0 || c.code == 4 || c.code == 5) << "exit " << c.code;
    if (c.code == 0) {
      ++rendered;
      // A movie exists only when whole; a still is checked by its reader.
      if (movies) {
        EXPECT_TRUE(fs::exists(c.output));
      } else {
        EXPECT_TRUE(readsCleanly(c.input)) << "rendered a file its reader flags";
        EXPECT_TRUE(readPixels(c.output).ok);
      }
    } else if (!c.timedOut) {
      EXPECT_NE(err.find("hazeloom: "), std::string::npos) << "failed without a message";
      EXPECT_FALSE(fs::exists(c.output));
    }
  }
  return rendered;
}

class Fuzz : public CliTest {};

TEST_F(Fuzz, MutatedInputsOfEveryFormat) {
  std::vector<fs::path> seeds;
  for (const auto& e : fs::directory_iterator(HZ_FUZZ_SEEDS)) seeds.push_back(e.path());
  std::sort(seeds.begin(), seeds.end());
  ASSERT_GE(seeds.size(), 5u);

  std::vector<Case> cases;
  for (size_t s = 0; s < seeds.size(); ++s) {
    const std::string seed = slurp(seeds[s]);
    // The same cases on every run: the generator is seeded by the file's place.
    std::mt19937 rng(static_cast<uint32_t>(0x9E3779B9u * (s + 1)));
    for (int i = 0; i < kCasesPerSeed; ++i) {
      Case c;
      char tag[32];
      std::snprintf(tag, sizeof tag, "c%zu-%d-", s, i);
      c.tag = tag;
      c.input = path(c.tag + seeds[s].filename().string());
      c.output = path(c.tag + "out.png");
      std::ofstream(c.input, std::ios::binary) << mutate(seed, rng);
      cases.push_back(c);
    }
  }

  runUnderLimit(cases, dir_);
  const int rendered = checkCases(cases, dir_, false);
  EXPECT_TRUE(temporaries().empty());
  // The run means something only if some mutations still render.
  EXPECT_GT(rendered, 0);
}

// Mutated movies (a lossless and a ProRes clip ffmpeg makes), each rendered
// to a movie.
TEST_F(Fuzz, MutatedMovies) {
  const struct {
    const char* name;
    const char* video;
  } seeds[] = {{"seed.mkv", "-c:v ffv1 -slicecrc 1"}, {"seed.mov", "-c:v prores_ks"}};
  std::vector<Case> cases;
  for (size_t s = 0; s < std::size(seeds); ++s) {
    const std::string seed = path(seeds[s].name);
    const std::string cmd = std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=32x24 ") +
                            "-frames:v 4 " + seeds[s].video + " " + seed + " </dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string bytes = slurp(seed);
    std::mt19937 rng(static_cast<uint32_t>(0x85EBCA6Bu * (s + 1)));
    for (int i = 0; i < kCasesPerSeed; ++i) {
      Case c;
      c.tag = "m" + std::to_string(s) + "-" + std::to_string(i) + "-";
      c.input = path(c.tag + seeds[s].name);
      c.output = path(c.tag + (i % 2 == 0 ? "out.mkv" : "out.mp4"));
      std::ofstream(c.input, std::ios::binary) << mutate(bytes, rng);
      cases.push_back(c);
    }
  }
  runUnderLimit(cases, dir_);
  EXPECT_GT(checkCases(cases, dir_, true), 0);  // some mutations still render
  EXPECT_TRUE(temporaries().empty());
}

}  // namespace
