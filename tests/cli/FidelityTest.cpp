// Nothing the user's files hold is lost: files made by other tools come back,
// colour where alpha is 0, channels and parts the render does not use, each
// channel's type, the compression and the format's header fields. oiiotool
// makes the fixtures and is the judge of "unchanged" (--diff).
#include <cstdlib>

#include "CliTestSupport.h"

namespace {

using namespace clitest;

class Fidelity : public CliTest {
 public:
  // Runs a shell command in the test's folder, its output kept for a failure.
  int sh(const std::string& command) {
    const std::string full =
        "cd '" + dir_.string() + "' && " + command + " >" + (dir_ / "sh.txt").string() + " 2>&1";
    const int status = std::system(full.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string shOutput() const { return slurp(dir_ / "sh.txt"); }

  // oiiotool --diff's verdict on two files of the folder (or a part or
  // channels of them, e.g. "--ch Z").
  bool same(const std::string& a, const std::string& b, const std::string& pick = "",
            const std::string& options = "") {
    return sh("oiiotool " + options + " " + a + " " + pick + " " + b + " " + pick + " --diff") == 0;
  }

  static OIIO::ImageSpec headerOf(const std::string& file, int part = 0) {
    auto in = OIIO::ImageInput::open(file);
    if (!in || !in->seek_subimage(part, 0)) return {};
    return in->spec();
  }

  static std::string channelList(const OIIO::ImageSpec& h) {
    std::string s;
    for (int c = 0; c < h.nchannels; ++c)
      s += std::string(c ? "," : "") + std::string(h.channel_name(c)) + ":" +
           h.channelformat(c).c_str();
    return s;
  }
};

// TIFFs from the three tools a pipeline meets, at every depth, render to TIFF
// and come back unchanged; oiiotool's carry Exif:ColorSpace, which the TIFF
// writer wrote in place of the image's own directory when given a proxy.
TEST_F(Fidelity, TiffsFromOtherToolsRoundTrip) {
  ASSERT_EQ(sh("oiiotool --pattern fill:topleft=0,0,0,1:topright=1,0.5,0,0.5:bottomleft=0,1,1,"
               "0.25:bottomright=0.3,0.2,1,1 24x16 4 -d uint16 -o src16.png"),
            0)
      << shOutput();
  ASSERT_EQ(sh("oiiotool src16.png -d uint8 -o src8.png"), 0) << shOutput();
  const char* const kMakers[] = {
      "oiiotool src8.png --attrib:type=int Exif:ColorSpace 1 -o %s",
      "oiiotool src16.png --attrib:type=int Exif:ColorSpace 1 -o %s",
      "oiiotool src16.png -d float --attrib:type=int Exif:ColorSpace 1 --ch R,G,B -o %s",
      "ffmpeg -loglevel error -y -i src8.png -pix_fmt rgba %s",
      "ffmpeg -loglevel error -y -i src16.png -pix_fmt rgb48le %s",
      "ffmpeg -loglevel error -y -i src8.png -pix_fmt gray %s",
      "gegl src8.png -o %s",
      "gegl src16.png -o %s",
      "gegl src16.png -o %s -- gegl:convert-format format='RGBA float'",
  };
  std::vector<std::vector<std::string>> commands;
  for (size_t i = 0; i < std::size(kMakers); ++i) {
    const std::string in = "in" + std::to_string(i) + ".tif";
    char make[256];
    std::snprintf(make, sizeof make, kMakers[i], in.c_str());
    ASSERT_EQ(sh(make), 0) << make << ": " << shOutput();
    commands.push_back({"render", path(in), path("out" + std::to_string(i) + ".tif"), "-q"});
    commands.push_back({"render", path(in), path("soft" + std::to_string(i) + ".tif"), "--blur",
                        "gaussian", "--set", "Blurriness=2", "-q"});
  }
  const std::vector<Result> r = runAll(commands);
  for (size_t i = 0; i < std::size(kMakers); ++i) {
    SCOPED_TRACE(kMakers[i]);
    const std::string n = std::to_string(i);
    ASSERT_EQ(r[2 * i].code, 0) << r[2 * i].err;
    ASSERT_EQ(r[2 * i + 1].code, 0) << r[2 * i + 1].err;
    EXPECT_TRUE(same("in" + n + ".tif", "out" + n + ".tif")) << shOutput();
    EXPECT_EQ(headerOf(path("soft" + n + ".tif")).format, headerOf(path("in" + n + ".tif")).format);
  }
}

// A premultiplied EXR's colour where alpha is 0 (a glow, an additive pass)
// survives a copy bit for bit, whatever its type and compression, lossy
// DWAA included; the compression and each channel's type stay.
TEST_F(Fidelity, ExrCopyIsExactWithColourUnderAlphaZero) {
  const char* const kTypes[] = {"-d half", "-d float", "-d half -d A=float"};
  const char* const kCompressions[] = {"zip", "piz", "dwaa"};
  std::vector<std::string> names, compressions;
  std::vector<std::vector<std::string>> commands;
  for (const char* type : kTypes) {
    for (const char* compression : kCompressions) {
      const std::string name = std::to_string(names.size());
      ASSERT_EQ(sh(std::string("oiiotool --pattern constant:color=4,2,1,0 12x8 4 --noise "
                               "--fill:color=0.2,0.4,0.6,0.3 6x4+3+2 ") +
                   type + " --compression " + compression + " -o in" + name + ".exr"),
                0)
          << shOutput();
      commands.push_back({"render", path("in" + name + ".exr"), path("out" + name + ".exr"), "-q"});
      // A blur keeps the channel types and the compression too.
      commands.push_back({"render", path("in" + name + ".exr"), path("soft" + name + ".exr"),
                          "--blur", "box", "--set", "Blur Radius=1", "-q"});
      names.push_back(std::string(type) + " " + compression);
      compressions.push_back(compression);
    }
  }
  const std::vector<Result> r = runAll(commands);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string in = "in" + std::to_string(i) + ".exr",
                      out = "out" + std::to_string(i) + ".exr",
                      soft = "soft" + std::to_string(i) + ".exr";
    ASSERT_EQ(r[2 * i].code, 0) << r[2 * i].err;
    ASSERT_EQ(r[2 * i + 1].code, 0) << r[2 * i + 1].err;
    EXPECT_TRUE(same(in, out)) << shOutput();
    EXPECT_EQ(rawSamples(path(in)), rawSamples(path(out)));
    const OIIO::ImageSpec h = headerOf(path(out)), s = headerOf(path(soft));
    EXPECT_EQ(h.get_string_attribute("compression"), compressions[i]);
    EXPECT_EQ(channelList(h), channelList(headerOf(path(in))));
    EXPECT_EQ(s.get_string_attribute("compression"), compressions[i]);
    EXPECT_EQ(channelList(s), channelList(h));
  }
}

// A blur carries colour where alpha is 0 as a blur of premultiplied data
// does: the output's premultiplied colour is the blur of the file's, which
// the same file made opaque (colour as it is, alpha 1) shows.
TEST_F(Fidelity, ExrBlurCarriesColourUnderAlphaZero) {
  ASSERT_EQ(sh("oiiotool --pattern noise 16x12 3 --mulc 4 --pattern constant:color=0 16x12 1 "
               "--chappend --chnames R,G,B,A --fill:color=0.2,0.4,0.6,0.5 6x4+3+2 -d float "
               "-o glow.exr && oiiotool glow.exr --ch R,G,B,A=1.0 -o opaque.exr"),
            0)
      << shOutput();
  const char* const kBlurs[][3] = {{"gaussian", "Blurriness=3", ""},
                                   {"box", "Blur Radius=2", ""},
                                   {"radial", "Amount=30", "Center=8,6"}};
  std::vector<std::vector<std::string>> commands;
  for (const auto& b : kBlurs) {
    for (const char* in : {"glow", "opaque"}) {
      std::vector<std::string> args = {"render",
                                       path(std::string(in) + ".exr"),
                                       path(std::string(in) + "-" + b[0] + ".exr"),
                                       "--blur",
                                       b[0],
                                       "--set",
                                       b[1],
                                       "-q"};
      if (*b[2]) args.insert(args.end(), {"--set", b[2]});
      commands.push_back(args);
    }
  }
  const std::vector<Result> r = runAll(commands);
  for (const Result& each : r) ASSERT_EQ(each.code, 0) << each.err;
  for (const auto& b : kBlurs) {
    SCOPED_TRACE(b[0]);
    EXPECT_EQ(sh(std::string("oiiotool --fail 1e-5 glow-") + b[0] + ".exr --ch R,G,B opaque-" +
                 b[0] + ".exr --ch R,G,B --diff"),
              0)
        << shOutput();
  }
}

// Channels the render does not use (a depth, another layer) are written
// through unchanged in their own types, a second part is copied, and a
// fourth channel that is a depth is not taken for alpha.
TEST_F(Fidelity, ExtraChannelsAndPartsWrittenThrough) {
  ASSERT_EQ(sh("oiiotool --pattern noise 16x12 8 --chnames R,G,B,A,Z,diffuse.R,diffuse.G,diffuse.B "
               "-d half -d Z=float -o beauty.exr"),
            0)
      << shOutput();
  ASSERT_EQ(sh("oiiotool --pattern noise 16x12 3 -d float --chnames R,G,B -o rgb.exr && "
               "oiiotool --pattern noise:seed=3 16x12 1 --chnames Z -o zonly.exr && "
               "oiiotool rgb.exr zonly.exr --chappend -o rgbz.exr && "
               "oiiotool beauty.exr --pattern noise:seed=5 16x12 2 --chnames U,V -d float "
               "--siappend -o two.exr"),
            0)
      << shOutput();
  const std::vector<Result> r =
      runAll({{"render", path("beauty.exr"), path("beauty-out.exr"), "--blur", "gaussian", "--set",
               "Blurriness=3", "-q"},
              {"render", path("rgbz.exr"), path("rgbz-out.exr"), "--blur", "gaussian", "--set",
               "Blurriness=3", "-q"},
              {"render", path("two.exr"), path("two-out.exr"), "--blur", "gaussian", "--set",
               "Blurriness=3", "-q"},
              {"render", path("two.exr"), path("two-copy.exr"), "-q"},
              {"render", path("beauty.exr"), path("beauty-out.tif"), "-d", "float", "--blur",
               "gaussian", "--set", "Blurriness=3", "-q"}});
  for (const Result& each : r) ASSERT_EQ(each.code, 0) << each.err;
  EXPECT_EQ(channelList(headerOf(path("beauty-out.exr"))),
            channelList(headerOf(path("beauty.exr"))));
  EXPECT_TRUE(same("beauty.exr", "beauty-out.exr", "--ch Z,diffuse.R,diffuse.G,diffuse.B"))
      << shOutput();
  EXPECT_FALSE(same("beauty.exr", "beauty-out.exr", "--ch R,G,B,A"));
  // TIFF keeps no channel names: the extra ones follow RGBA.
  EXPECT_EQ(sh("oiiotool --no-autopremult beauty.exr --ch Z,diffuse.R,diffuse.G,diffuse.B "
               "beauty-out.tif --ch "
               "4,5,6,7 --diff"),
            0)
      << shOutput();
  const OIIO::ImageSpec rgbz = headerOf(path("rgbz-out.exr"));
  EXPECT_EQ(rgbz.nchannels, 4);
  EXPECT_LT(rgbz.alpha_channel, 0);
  EXPECT_TRUE(same("rgbz.exr", "rgbz-out.exr", "--ch Z")) << shOutput();
  for (const char* out : {"two-out.exr", "two-copy.exr"}) {
    SCOPED_TRACE(out);
    EXPECT_TRUE(same("two.exr", out, "--subimage 1")) << shOutput();
    EXPECT_EQ(channelList(headerOf(path(out), 1)), channelList(headerOf(path("two.exr"), 1)));
  }
  EXPECT_TRUE(same("two.exr", "two-copy.exr", "-a")) << shOutput();
}

// 10- and 12-bit DPX keep their depth and their header fields, transfer and
// colorimetric among them; PNG's sRGB and gamma tags stay.
TEST_F(Fidelity, DpxDepthsHeaderFieldsAndColourTags) {
  ASSERT_EQ(sh("oiiotool --pattern fill:topleft=0,0,0:topright=1,0.5,0:bottomleft=0,1,1:"
               "bottomright=0.3,0.2,1 16x12 3 -d uint10 --attrib dpx:Transfer 'Printing density' "
               "--attrib dpx:Colorimetric 'Printing density' -o in10.dpx && "
               "oiiotool in10.dpx -d uint12 -o in12.dpx && "
               "oiiotool in10.dpx -d uint8 --attrib oiio:ColorSpace sRGB -o tagged.png && "
               "oiiotool in10.dpx -d uint8 --attrib oiio:ColorSpace Gamma1.8 "
               "--attrib oiio:Gamma 1.8 -o gamma.png"),
            0)
      << shOutput();
  const std::vector<Result> r = runAll({
      {"render", path("in10.dpx"), path("out10.dpx"), "-q"},
      {"render", path("in12.dpx"), path("out12.dpx"), "-q"},
      {"render", path("in10.dpx"), path("as12.dpx"), "-d", "uint12", "-q"},
      {"render", path("tagged.png"), path("tagged-out.png"), "--blur", "box", "-q"},
      {"render", path("gamma.png"), path("gamma-out.png"), "--blur", "box", "-q"},
  });
  for (const Result& each : r) ASSERT_EQ(each.code, 0) << each.err;
  // 10 bits to 12 move a value by at most half a 12-bit step.
  const struct {
    const char* in;
    const char* out;
    int bits;
    const char* within;
  } dpx[] = {{"in10.dpx", "out10.dpx", 10, ""},
             {"in12.dpx", "out12.dpx", 12, ""},
             {"in10.dpx", "as12.dpx", 12, "--fail 0.000123 --hardfail 0.000123"}};
  for (const auto& d : dpx) {
    SCOPED_TRACE(d.out);
    const OIIO::ImageSpec h = headerOf(path(d.out));
    EXPECT_EQ(h.get_int_attribute("oiio:BitsPerSample"), d.bits);
    EXPECT_EQ(h.get_string_attribute("dpx:Transfer"), "Printing density");
    EXPECT_EQ(h.get_string_attribute("dpx:Colorimetric"), "Printing density");
    EXPECT_TRUE(same(d.in, d.out, "", d.within)) << shOutput();
  }
  EXPECT_EQ(headerOf(path("tagged-out.png")).get_string_attribute("oiio:ColorSpace"), "sRGB");
  EXPECT_EQ(headerOf(path("gamma-out.png")).get_float_attribute("oiio:Gamma"), 1.8f);
}

// --compression and --quality choose what the user asks for, and refuse
// what the format cannot do (exit 2, naming what it takes).
TEST_F(Fidelity, CompressionAndQualityOptions) {
  ASSERT_EQ(sh("oiiotool --pattern noise 64x48 4 -d half --compression zip -o in.exr && "
               "oiiotool in.exr -d uint8 -o in.png"),
            0)
      << shOutput();
  const std::vector<Result> r = runAll({
      {"render", path("in.exr"), path("piz.exr"), "--compression", "piz", "-q"},
      {"render", path("in.exr"), path("dwa.exr"), "--compression", "dwab:200", "-q"},
      {"render", path("in.png"), path("q20.jpg"), "--quality", "20", "-q"},
      {"render", path("in.png"), path("q95.jpg"), "--quality", "95", "-q"},
      {"render", path("in.png"), path("lzw.tif"), "--compression", "lzw", "-q"},
  });
  for (const Result& each : r) ASSERT_EQ(each.code, 0) << each.err;
  EXPECT_EQ(headerOf(path("piz.exr")).get_string_attribute("compression"), "piz");
  EXPECT_TRUE(same("in.exr", "piz.exr")) << shOutput();
  EXPECT_EQ(headerOf(path("dwa.exr")).get_string_attribute("compression"), "dwab");
  EXPECT_EQ(headerOf(path("dwa.exr")).get_float_attribute("openexr:dwaCompressionLevel"), 200.0f);
  EXPECT_LT(fs::file_size(path("q20.jpg")) * 2, fs::file_size(path("q95.jpg")));
  EXPECT_EQ(headerOf(path("lzw.tif")).get_string_attribute("compression"), "lzw");
  const struct {
    std::vector<std::string> args;
    const char* said;
  } refused[] = {
      {{"--compression", "dwaa"}, "png files take zip"},
      {{"--compression", "zip:x"}, "NAME or NAME:LEVEL"},
      {{"--quality", "80"}, "png files take no quality"},
      {{"--quality", "101"}, "--quality"},
      {{"-d", "uint10"}, "png files hold uint16, uint8"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.said);
    std::vector<std::string> args = {"render", path("in.exr"), path("no.png")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result e = run(args);
    EXPECT_EQ(e.code, 2);
    EXPECT_NE(e.err.find(c.said), std::string::npos) << e.err;
    EXPECT_FALSE(fs::exists(path("no.png")));
  }
}

// A layer may name a channel, a layer or a part of a file: the map read from
// beauty.exr:Z, beauty.exr:mask or two.exr:map (a part) is the map read
// from a file of its own.
TEST_F(Fidelity, LayerNamesAChannelLayerOrPart) {
  ASSERT_EQ(sh("oiiotool --pattern noise 24x16 4 -d half -o plate.exr && "
               "oiiotool --pattern fill:left=0:right=1 24x16 1 --chnames Z -d float -o z.exr && "
               "oiiotool z.exr -d float --ch Z,Z,Z --chnames mask.R,mask.G,mask.B -o mask.exr && "
               "oiiotool plate.exr z.exr --chappend mask.exr --chappend -o beauty.exr && "
               "oiiotool z.exr --ch Z,Z,Z --chnames R,G,B -o map.exr && "
               "oiiotool plate.exr map.exr --siappend --attrib:subimages=1 oiio:subimagename map "
               "-o two.exr"),
            0)
      << shOutput();
  const std::vector<std::string> lens = {"--blur", "lens", "--set", "Blur Radius=6", "-q"};
  auto render = [&](const std::string& out, const std::string& layer) {
    std::vector<std::string> args = {"render", path("plate.exr"), path(out), "--layer",
                                     "Layer=" + path(layer)};
    args.insert(args.end(), lens.begin(), lens.end());
    return args;
  };
  const std::vector<Result> r =
      runAll({render("own.exr", "map.exr"), render("channel.exr", "beauty.exr:Z"),
              render("layer.exr", "beauty.exr:mask"), render("part.exr", "two.exr:map"),
              render("none.exr", "beauty.exr:depth")});
  for (size_t i = 0; i < 4; ++i) ASSERT_EQ(r[i].code, 0) << r[i].err;
  for (const char* out : {"channel.exr", "layer.exr", "part.exr"}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(rawSamples(path("own.exr")), rawSamples(path(out)));
  }
  EXPECT_NE(rawSamples(path("own.exr")), rawSamples(path("plate.exr")));
  EXPECT_EQ(r[4].code, 4);
  EXPECT_NE(r[4].err.find("no part, channel or layer \"depth\""), std::string::npos) << r[4].err;
  EXPECT_NE(r[4].err.find("mask.R"), std::string::npos) << r[4].err;
}

// --all-channels blurs the colour layers beyond RGBA as the input itself is
// blurred (the diffuse layer comes out as diffuse.exr blurred on its own),
// never a depth or an ID matte.
TEST_F(Fidelity, AllChannelsBlursColourLayersOnly) {
  ASSERT_EQ(sh("oiiotool --pattern noise 24x16 3 -d float -o diffuse.exr && "
               "oiiotool diffuse.exr --chnames diffuse.R,diffuse.G,diffuse.B -o named.exr && "
               "oiiotool --pattern noise:seed=4 24x16 4 -d float -o rgba.exr && "
               "oiiotool --pattern noise:seed=5 24x16 1 --chnames Z -d float -o z.exr && "
               "oiiotool --pattern noise:seed=6 24x16 3 --chnames "
               "CryptoObject00.R,CryptoObject00.G,CryptoObject00.B -d float -o crypto.exr && "
               "oiiotool rgba.exr z.exr --chappend named.exr --chappend crypto.exr --chappend "
               "-o beauty.exr"),
            0)
      << shOutput();
  const std::vector<std::string> blur = {"--blur", "gaussian", "--set", "Blurriness=3", "-q"};
  auto render = [&](const std::string& in, const std::string& out, bool all) {
    std::vector<std::string> args = {"render", path(in), path(out)};
    args.insert(args.end(), blur.begin(), blur.end());
    if (all) args.push_back("--all-channels");
    return args;
  };
  const std::vector<Result> r = runAll({render("beauty.exr", "all.exr", true),
                                        render("diffuse.exr", "diffuse-soft.exr", false),
                                        render("rgba.exr", "rgba-soft.exr", false)});
  for (const Result& each : r) ASSERT_EQ(each.code, 0) << each.err;
  EXPECT_TRUE(
      same("beauty.exr", "all.exr", "--ch Z,CryptoObject00.R,CryptoObject00.G,CryptoObject00.B"))
      << shOutput();
  EXPECT_EQ(sh("oiiotool all.exr --ch diffuse.R,diffuse.G,diffuse.B --chnames R,G,B "
               "diffuse-soft.exr --diff"),
            0)
      << shOutput();
  EXPECT_TRUE(same("rgba-soft.exr", "all.exr", "--ch R,G,B,A")) << shOutput();
}

}  // namespace
