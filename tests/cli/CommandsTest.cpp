// params, about, demo and the help texts.
#include <nlohmann/json.hpp>

#include "CliTestSupport.h"

namespace {

using namespace clitest;

class Commands : public CliTest {};

TEST_F(Commands, HelpDocumentsTheExitCodes) {
  const std::vector<Result> r = runAll({{"--help"}, {"render", "--help"}, {"--version"}, {}});
  for (int i : {0, 1}) {
    EXPECT_EQ(r[i].code, 0);
    for (const char* code : {"0 ", "2 ", "3 ", "4 ", "5 ", "129", "130", "143"}) {
      EXPECT_NE(r[i].out.find("  " + std::string(code)), std::string::npos) << code << "\n"
                                                                            << r[i].out;
    }
  }
  EXPECT_NE(r[1].out.find("--frames SPEC"), std::string::npos);
  EXPECT_EQ(r[2].code, 0);
  EXPECT_EQ(r[2].out.rfind("hazeloom ", 0), 0u) << r[2].out;
  EXPECT_EQ(r[3].out, r[0].out);  // no command: the overview
}

// The about text comes from the plug-in, with the host's line breaks; the
// command's version is the plug-in's.
TEST_F(Commands, AboutShowsThePluginText) {
  const std::vector<Result> r = runAll({{"about"}, {"--version"}});
  ASSERT_EQ(r[0].code, 0) << r[0].err;
  EXPECT_EQ(r[0].out.rfind("Hazeloom v1.1.0\n\n", 0), 0u) << r[0].out;
  EXPECT_EQ(r[0].out.find('\r'), std::string::npos);
  EXPECT_EQ(r[1].out, "hazeloom 1.1.0\n");
}

// The controls as the plug-in registered them: one JSON object per parameter,
// the input layer included.
TEST_F(Commands, ParamsListsTheRegisteredControls) {
  const std::vector<Result> r = runAll({{"params", "--json"},
                                        {"params"},
                                        {"params", "--blur", "gaussian"},
                                        {"params", "--blur", "blotch"},
                                        {"params", "--blur", "lens"},
                                        {"params", "--blur", "box", "--json"}});
  ASSERT_EQ(r[0].code, 0) << r[0].err;
  const nlohmann::json json = nlohmann::json::parse(r[0].out);
  ASSERT_TRUE(json.is_array());
  EXPECT_EQ(json.size(), 52u);
  const nlohmann::json& type = json.at(1);
  EXPECT_EQ(type.at("name"), "Blur Type");
  EXPECT_EQ(type.at("label"), "");
  EXPECT_EQ(type.at("kind"), "popup");
  EXPECT_EQ(type.at("flags"), 66);
  EXPECT_EQ(type.at("cannotTimeVary"), true);
  EXPECT_EQ(type.at("default"), 1);
  EXPECT_EQ(type.at("choices"), nlohmann::json({"Vector Blur", "Gaussian Blur", "Camera Lens Blur",
                                                "Box Blur", "Radial Blur", "Motion Blur"}));
  bool blurriness = false;
  for (const nlohmann::json& p : json) {
    EXPECT_EQ(p.at("index"), &p - &json[0]);
    if (p.at("name") == "Blurriness") {
      blurriness = true;
      EXPECT_EQ(p.at("kind"), "float slider");
      EXPECT_EQ(p.at("valid"), nlohmann::json({0, 30000}));
    }
  }
  EXPECT_TRUE(blurriness);

  ASSERT_EQ(r[1].code, 0);
  EXPECT_NE(r[1].out.find("(label) Repeat Edge Pixels"), std::string::npos);
  EXPECT_NE(r[1].out.find("(end of Iris Properties)"), std::string::npos);
  ASSERT_EQ(r[2].code, 0);
  EXPECT_NE(r[2].out.find("Blurriness"), std::string::npos);
  if (r[1].out.find("hides none of its controls") == std::string::npos) {
    EXPECT_EQ(r[2].out.find("Iterations"), std::string::npos) << r[2].out;
    // A group's end is listed with its group: the lens's three, none of them
    // for the Gaussian or the box blur.
    EXPECT_EQ(r[2].out.find("group end"), std::string::npos) << r[2].out;
    size_t ends = 0;
    for (size_t at = r[4].out.find("group end"); at != std::string::npos;
         at = r[4].out.find("group end", at + 1))
      ++ends;
    EXPECT_EQ(ends, 3u) << r[4].out;
    for (const nlohmann::json& p : nlohmann::json::parse(r[5].out))
      EXPECT_NE(p.at("kind"), "group end") << p;
  }
  EXPECT_EQ(r[3].code, 2);
}

// The demo needs nothing but the plug-in: it makes its own sample and shows
// every blur type that renders on one sheet.
TEST_F(Commands, DemoRendersTheSampleAndAContactSheet) {
  const Result r = run({"demo", path("demo")});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* file : {"sample.exr", "gaussian.png", "motion-tracked.png", "motion-vectors.png",
                           "contact-sheet.png", "sequence/moving.0004.png"}) {
    EXPECT_TRUE(readPixels(path(std::string("demo/") + file)).ok) << file;
  }
  const Pixels sheet = readPixels(path("demo/contact-sheet.png"));
  const Pixels sample = readPixels(path("demo/sample.exr"));
  EXPECT_GT(sheet.width, 2 * sample.width);  // the original and at least one result
  EXPECT_NE(r.err.find("wrote " + path("demo/gaussian.png")), std::string::npos) << r.err;
  EXPECT_NE(rawSamples(path("demo/gaussian.png")), std::vector<uint8_t>());
}

// The demo's sample is deterministic: two runs give the same files.
TEST_F(Commands, DemoIsDeterministic) {
  const std::vector<Result> r = runAll({{"demo", path("a"), "-q"}, {"demo", path("b"), "-q"}});
  ASSERT_EQ(r[0].code, 0) << r[0].err;
  ASSERT_EQ(r[1].code, 0) << r[1].err;
  for (const char* file : {"sample.exr", "contact-sheet.png", "sequence/moving.0001.png"}) {
    EXPECT_EQ(rawSamples(path(std::string("a/") + file)),
              rawSamples(path(std::string("b/") + file)))
        << file;
  }
}

}  // namespace
