// Movies in and out of `hazeloom render`, on short clips ffmpeg generates:
// what a movie carries besides its pixels survives a render, frames are the
// ones asked for, pixels pass at their full depth, and damage is reported
// by frame.
#include <cstdio>

#include "CliTestSupport.h"

namespace {

using namespace clitest;

// What a command prints on stdout (stderr dropped).
std::string capture(const std::string& command) {
  std::string out;
  std::FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

std::string quoted(const std::string& path) {
  return "'" + path + "'";
}

// ffprobe's value of one entry of the video stream (or of `section`).
std::string probe(const std::string& file, const std::string& entries,
                  const std::string& stream = "v:0") {
  std::string v = capture("ffprobe -v error -select_streams " + stream + " -show_entries " +
                          entries + " -of csv=p=0 " + quoted(file));
  while (!v.empty() && (v.back() == '\n' || v.back() == ',')) v.pop_back();
  return v;
}

// The md5 of a stream's packets, copied as they are.
std::string streamMd5(const std::string& file, const std::string& stream) {
  return capture("ffmpeg -v error -i " + quoted(file) + " -map 0:" + stream + " -c copy -f md5 -");
}

class Movies : public CliTest {
 public:
  // Makes a clip with ffmpeg; `video` and `audio` are its encoding options.
  std::string clip(const std::string& name, const std::string& video, const std::string& audio = "",
                   const std::string& size = "48x32", const std::string& frames = "12",
                   const std::string& rate = "24") {
    const std::string out = path(name);
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=" + rate;
    if (!audio.empty()) cmd += " -f lavfi -i sine=frequency=300:sample_rate=48000";
    cmd += " -frames:v " + frames + " " + video;
    if (!audio.empty()) cmd += " -shortest " + audio;
    cmd += " " + quoted(out) + " </dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }

  // The frames of a movie as 16-bit RGBA PNGs, decoded by ffmpeg itself
  // (`stem`.0000.png, ...), every frame as stored.
  void frames(const std::string& movie, const std::string& stem, const std::string& pixFmt) {
    const std::string cmd = "ffmpeg -v error -y -i " + quoted(movie) +
                            " -fps_mode passthrough -pix_fmt " + pixFmt + " -start_number 0 " +
                            quoted(path(stem + ".%04d.png")) + " </dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
};

const char* const kBlur[] = {"--blur", "gaussian", "--set", "Blurriness=3", "-q"};

std::vector<std::string> renderArgs(const std::string& in, const std::string& out,
                                    std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"render", in, out};
  args.insert(args.end(), std::begin(kBlur), std::end(kBlur));
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Each container and its default codec keeps the frame count, the rate, the
// timestamps (a variable rate included), the colour tags and the audio
// packets of its input.
TEST_F(Movies, RoundTripKeepsTimingTagsAndAudio) {
  const std::string tags = " -vf setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709";
  const struct {
    const char* in;
    std::string video, audio;
    const char* out;
    const char* codec;
    const char* colour;  // matrix, transfer, primaries: FFV1 stores the render's RGB
  } cases[] = {
      {"in.mov", "-c:v prores_ks -pix_fmt yuv422p10le" + tags, "-c:a pcm_s16le", "out.mov",
       "prores", "bt709,bt709,bt709"},
      {"in.mp4", "-c:v libx264 -pix_fmt yuv420p -r 30000/1001" + tags, "-c:a aac", "out.mp4",
       "h264", "bt709,bt709,bt709"},
      // Frames shown at growing intervals: a variable rate.
      {"in.mkv", "-c:v ffv1 -fps_mode passthrough" + tags + ",setpts='(N+N*N/4)/24/TB'",
       "-c:a flac", "out.mkv", "ffv1", "gbr,bt709,bt709"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string in = clip(c.in, c.video, c.audio);
    const std::string out = path(c.out);
    const Result r = run(renderArgs(in, out));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(probe(out, "stream=codec_name"), c.codec);
    EXPECT_EQ(probe(out, "stream=nb_read_frames -count_frames"), "12");
    EXPECT_EQ(probe(out, "stream=r_frame_rate"), probe(in, "stream=r_frame_rate"));
    EXPECT_EQ(probe(out, "frame=pts_time"), probe(in, "frame=pts_time"));
    EXPECT_EQ(probe(in, "stream=color_space,color_transfer,color_primaries"), "bt709,bt709,bt709");
    EXPECT_EQ(probe(out, "stream=color_space,color_transfer,color_primaries"), c.colour);
    const std::string audio = streamMd5(in, "a:0");
    EXPECT_NE(audio.find("MD5="), std::string::npos);
    EXPECT_EQ(streamMd5(out, "a:0"), audio);
  }
  EXPECT_TRUE(temporaries().empty());
}

// FFV1 is lossless: a movie written through it holds exactly the frames the
// command writes as stills, in order, and --frames selects them.
TEST_F(Movies, LosslessOutputEqualsStillOutput) {
  const std::string in = clip("in.mp4", "-c:v libx264 -pix_fmt yuv420p", "", "48x32", "8");
  const std::vector<Result> r = runAll({renderArgs(in, path("out.mkv"), {"--frames", "2-6x2"}),
                                        renderArgs(in, path("s.#.png"), {"--frames", "2-6x2"})});
  for (const Result& each : r) ASSERT_EQ(each.code, 0) << each.err;
  frames(path("out.mkv"), "d", "rgb24");
  int k = 0;
  for (int f : {2, 4, 6}) {
    char still[32], decoded[32];
    std::snprintf(still, sizeof still, "s.%04d.png", f);
    std::snprintf(decoded, sizeof decoded, "d.%04d.png", k++);
    SCOPED_TRACE(still);
    EXPECT_EQ(maxDifference(path(still), path(decoded)), 0.0);
  }
  EXPECT_FALSE(fs::exists(path("d.0003.png")));  // exactly the frames rendered

  // Stills and sequences become movies too, at --frame-rate.
  const Result seq = run({"render", path("s.#.png"), path("seq.mp4"), "--frames", "2-6x2",
                          "--frame-rate", "23.976", "-q"});
  ASSERT_EQ(seq.code, 0) << seq.err;
  EXPECT_EQ(probe(path("seq.mp4"), "stream=r_frame_rate,nb_frames"), "24000/1001,3");
}

// Alpha comes in from ProRes 4444 and goes out where the pixel format holds
// it (the default for .mov with an alpha input); elsewhere the colour is
// written over black, with a warning.
TEST_F(Movies, AlphaKeptWhereTheCodecHoldsIt) {
  const std::string in =
      clip("in.mov",
           "-vf format=rgba,colorchannelmixer=aa=0.5 -c:v prores_ks -profile:v 4444 "
           "-pix_fmt yuva444p10le",
           "", "48x32", "3");
  const std::vector<Result> r = runAll({renderArgs(in, path("out.mov")),
                                        renderArgs(in, path("out.mp4")),
                                        {"render", in, path("still.png"), "--frames", "1", "-q"}});
  for (const Result& each : r) ASSERT_EQ(each.code, 0) << each.err;
  EXPECT_EQ(probe(path("out.mov"), "stream=profile"), "4444");
  EXPECT_EQ(probe(path("out.mov"), "stream=pix_fmt").substr(0, 4), "yuva");
  EXPECT_NE(r[1].err.find("written over black"), std::string::npos) << r[1].err;
  const Pixels still = readPixels(path("still.png"));
  ASSERT_TRUE(still.ok);
  ASSERT_EQ(still.channels, 4);
  EXPECT_NEAR(still.v[3], 128.0 / 255, 1.0 / 1023);  // colorchannelmixer's half, at 10 bits
}

// A 10-bit movie decodes into a float world: a 16-bit still of it holds
// values no 8-bit decode could, and they are ffmpeg's own decode of the same
// frame to within a code value of the 10-bit source.
TEST_F(Movies, TenBitsKeepMoreThanEight) {
  const std::string in = clip("in.mkv", "-c:v ffv1 -pix_fmt yuv444p10le", "", "48x32", "3");
  const Result r = run({"render", in, path("ours.png"), "--frames", "1", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  frames(in, "ff", "rgb48le");
  const Pixels ours = readPixels(path("ours.png"));
  ASSERT_TRUE(ours.ok);
  EXPECT_EQ(ours.format, OIIO::TypeDesc::UINT16);
  size_t beyond8 = 0;
  for (float v : ours.v) {
    const long code = std::lround(v * 65535.0f);
    if (code % 257 != 0) ++beyond8;
  }
  EXPECT_GT(beyond8, ours.v.size() / 2);
  EXPECT_LE(maxDifference(path("ours.png"), path("ff.0001.png")), 1.0 / 1023);
}

// A truncated movie fails the frames it no longer holds, by index; with
// --skip-bad-frames the others are written. A movie output is never left
// partial.
TEST_F(Movies, TruncatedInputFailsItsMissingFrames) {
  const std::string whole =
      clip("whole.mov", "-c:v prores_ks -movflags +faststart", "", "48x32", "12");
  const std::string bytes = slurp(whole);
  std::ofstream(path("cut.mov"), std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
  const std::string cut = path("cut.mov");
  const std::vector<Result> r = runAll(
      {renderArgs(cut, path("out.mov")), renderArgs(cut, path("s.#.png"), {"--skip-bad-frames"})});
  EXPECT_EQ(r[0].code, 4);
  EXPECT_NE(r[0].err.find("cannot decode frame "), std::string::npos) << r[0].err;
  EXPECT_FALSE(fs::exists(path("out.mov")));
  EXPECT_EQ(r[1].code, 4);
  EXPECT_NE(r[1].err.find("bad frames skipped: "), std::string::npos) << r[1].err;
  EXPECT_NE(r[1].err.find(", 11"), std::string::npos) << r[1].err;
  EXPECT_TRUE(fs::exists(path("s.0000.png")));
  EXPECT_FALSE(fs::exists(path("s.0011.png")));
  EXPECT_TRUE(temporaries().empty());
}

// Frames rendered several at once finish in any order; the movie still
// takes them in the plan's.
TEST_F(Movies, JobsKeepTheFrameOrder) {
  const std::string in = clip("in.mkv", "-c:v ffv1 -pix_fmt bgr0", "", "40x32", "16");
  const std::vector<Result> r =
      runAll({renderArgs(in, path("one.mkv")), renderArgs(in, path("three.mkv"), {"--jobs", "3"})});
  for (const Result& each : r) ASSERT_EQ(each.code, 0) << each.err;
  auto frameHashes = [&](const std::string& movie) {
    return capture("ffmpeg -v error -i " + quoted(path(movie)) + " -map 0:v -f framemd5 -");
  };
  const std::string one = frameHashes("one.mkv");
  size_t listed = 0;  // one line a frame after the header's
  for (size_t at = 0; (at = one.find("\n0,", at)) != std::string::npos; ++at) ++listed;
  EXPECT_EQ(listed, 16u) << one;
  EXPECT_EQ(frameHashes("three.mkv"), one);
}

// A signal mid-movie leaves no partial movie: the old one stays as it was
// and the temporary is gone.
TEST_F(Movies, InterruptKeepsTheOldMovie) {
  writePicture(path("big.png"), 256, 256, 3, OIIO::TypeDesc::UINT8,
               [](int x, int y, int c) { return pattern(x, y, c); });
  std::ofstream(path("out.mkv")) << "old";
  pid_t pid = -1;
  const std::string seen =
      signalAfterFirstLine({"render", path("big.png"), path("out.mkv"), "--frames", "1-400",
                            "--blur", "gaussian", "--set", "Blurriness=60", "--progress", "lines"},
                           dir_, SIGTERM, pid);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(exitCodeOf(pid), 143) << slurp(dir_ / "stderr.txt");
  EXPECT_NE(seen.find("PROGRESS:"), std::string::npos);
  EXPECT_EQ(slurp(path("out.mkv")), "old");
  EXPECT_TRUE(temporaries().empty());
}

// Layers and the tracked blur's neighbour frames read from a movie give what
// the same frames give as a sequence (the reader seeks back for neighbours).
TEST_F(Movies, LayersAndNeighboursFromMovies) {
  const std::string in = clip("in.mkv", "-c:v ffv1 -pix_fmt bgr0", "", "40x32", "6");
  ASSERT_EQ(run({"render", in, path("in.#.png"), "-q"}).code, 0);
  const std::vector<std::string> tracked = {"--blur", "motion", "--set",
                                            "Motion Blur Type=Tracked Motion Blur", "-q"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), tracked.begin(), tracked.end());
    return args;
  };
  const std::vector<Result> r =
      runAll({with({"render", in, path("m.#.png"), "--frames", "4,1,2"}),
              with({"render", path("in.#.png"), path("s.#.png"), "--frames", "4,1,2"}),
              {"render", path("in.#.png"), path("lm.#.png"), "--blur", "lens", "--layer",
               "Layer=" + in, "--frames", "3-5", "-q"},
              {"render", path("in.#.png"), path("ls.#.png"), "--blur", "lens", "--layer",
               "Layer=" + path("in.#.png"), "--frames", "3-5", "-q"}});
  for (const Result& each : r) ASSERT_EQ(each.code, 0) << each.err;
  for (const char* f : {"0001", "0002", "0004"})
    EXPECT_EQ(rawSamples(path("m." + std::string(f) + ".png")),
              rawSamples(path("s." + std::string(f) + ".png")))
        << f;
  for (const char* f : {"0003", "0004", "0005"})
    EXPECT_EQ(rawSamples(path("lm." + std::string(f) + ".png")),
              rawSamples(path("ls." + std::string(f) + ".png")))
        << f;
}

}  // namespace
