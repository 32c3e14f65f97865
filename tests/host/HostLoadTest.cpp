// Loading a module: the errors a user can meet, and the description file read
// before the module is loaded.
#include <filesystem>
#include <fstream>

#include "HostTestSupport.h"

namespace fs = std::filesystem;
using hzhost::Host;

namespace {

// A copy of the probe module in a fresh folder, with a description beside it.
std::string probeCopy(const std::string& folder, const std::string& description) {
  // The folder is emptied first: copy_file throws when its target exists, and a description left
  // by an earlier run would be read with the new copy.
  const fs::path dir = fs::path(HZ_TEST_TMP) / folder;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path module = dir / "Probe.so";
  fs::copy_file(HZ_PROBE_MODULE, module);
  // The description shares the module's folder and base name. The stream is a temporary, so the
  // file is flushed and closed before the caller loads the module.
  if (!description.empty()) std::ofstream(dir / "Probe.effect") << description;
  return module.string();
}

std::string textFile() {
  const fs::path p = fs::path(HZ_TEST_TMP) / "not-a-module.so";
  std::ofstream(p) << "this is text\n";
  return p.string();
}

}  // namespace

TEST(HostLoad, ErrorsNameTheProblem) {
  struct Case {
    const char* what;
    std::string path;
    const char* message;
  };
  // All paths are made while this table is built, before the loop loads the first. Each probe copy
  // needs a folder of its own, or the last description would replace the others.
  const Case cases[] = {
      {"missing file", std::string(HZ_TEST_TMP) + "/nowhere/Hazeloom.so", "no such file"},
      {"a folder", HZ_TEST_TMP, "not a file"},
      {"a text file", textFile(), "not a loadable module"},
      {"a module without EffectMain", HZ_NOENTRY_MODULE, "no entry point EffectMain"},
      {"a description line without '='", probeCopy("badline", "name Probe\n"),
       "expected key = value"},
      {"a description with a bad number", probeCopy("badnumber", "out_flags = 0xZZ\n"),
       "not an unsigned number"},
      {"a description naming another entry", probeCopy("otherentry", "entry = OtherMain\n"),
       "no entry point OtherMain"},
  };
  for (const Case& c : cases) {
    Host host;
    std::string error;
    EXPECT_FALSE(host.load(c.path, &error)) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    EXPECT_FALSE(host.loaded()) << c.what;
    // After a failed load a command must report a host error instead of calling into a module.
    EXPECT_FALSE(host.about().hostError.empty()) << c.what << ": commands need a module";
  }
}

TEST(HostLoad, DescriptionIsReadAndCheckedAgainstGlobalSetup) {
  const std::string agreeing =
      "# the probe\nname = Probe Effect\nmatch_name = HZ Probe\ncategory = Test\n"
      "version = 7\nout_flags = 0x2000000\nout_flags2 = 1024\n";
  Host host;
  std::string error;
  ASSERT_TRUE(host.load(probeCopy("agree", agreeing), &error)) << error;
  const hzhost::Description& d = host.description();
  EXPECT_TRUE(d.present);
  EXPECT_EQ(d.name, "Probe Effect");
  EXPECT_EQ(d.matchName, "HZ Probe");
  EXPECT_EQ(d.category, "Test");
  // The text has no entry line, so this is the default name.
  EXPECT_EQ(d.entry, "EffectMain");
  // Written in hexadecimal, while out_flags2 is written in decimal; both forms must be read.
  EXPECT_EQ(d.outFlags, 0x2000000u);
  EXPECT_EQ(d.outFlags2, 1024u);
  EXPECT_TRUE(host.globalSetup().ok());
  EXPECT_TRUE(host.violations().empty());

  // Flags that disagree with what global setup writes are a broken contract.
  Host other;
  // The load itself succeeds, as the flags can be compared only once global setup has written its
  // own.
  ASSERT_TRUE(
      other.load(probeCopy("disagree", "version = 7\nout_flags = 0\nout_flags2 = 1024\n"), &error))
      << error;
  EXPECT_TRUE(other.globalSetup().ok());
  // Version and out_flags2 agree here, so exactly one violation is due, and it must name
  // out_flags.
  ASSERT_EQ(other.violations().size(), 1u);
  EXPECT_NE(other.violations()[0].find("out_flags"), std::string::npos);
}

TEST(HostLoad, AboutTextUsesLineBreaks) {
  auto host = hosttest::probeHost();
  // The whole text is compared, so a stray carriage return or a lost blank line fails here.
  EXPECT_EQ(host->aboutText(), "Probe\n\nfor host tests");
}
