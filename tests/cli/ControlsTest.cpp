// The control handling the command shares with the client adapters, on the
// real plug-in: a pinned popup narrows what a blur type shows, and keyframes
// given one by one parse as the command line's do.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Params.h"
#include "Plugin.h"

namespace {

// Opens the real plug-in and reads its controls in the constructor. A constructor cannot return a
// failure, so the outcome is kept in ok and each test asserts it before touching the controls. The
// host is declared before the controls, so it is destroyed after them.
struct Loaded {
  hzhost::Host host;
  hzcli::ControlSet controls;
  hzcli::Failure failure;
  bool ok = false;
  Loaded() {
    const std::string path =
        hzcli::findPluginNear(std::filesystem::path(HZ_CLI_BINARY).parent_path());
    // The second step runs only if the plug-in opened, and whichever step fails leaves its reason
    // in failure for the test to print.
    ok = hzcli::openPlugin(path, 1, host, failure) &&
         hzcli::describeControls(host, controls, failure);
  }
  const hzcli::Control& named(const std::string& name) {
    return *hzcli::controlsNamed(controls, name, false).at(0);
  }
};

TEST(Controls, APinnedPopupNarrowsWhatATypeShows) {
  Loaded l;
  ASSERT_TRUE(l.ok) << l.failure.message;
  int motion = 0;
  ASSERT_TRUE(hzcli::parseBlurType(l.controls, "motion", motion, l.failure));
  const int mode = l.named("Motion Blur Type").info->index;
  // Popup values count from 1 and shownFor from 0, hence the minus one: a sixth choice is looked
  // up at index 5.
  EXPECT_TRUE(l.named("Blur Amount").shownFor[motion - 1]);  // under Tracked

  hzcli::ControlSet pinned;
  // The pinned description goes into a second set, so the first keeps what the default mode shows.
  ASSERT_TRUE(hzcli::describeControls(l.host, pinned, l.failure, {{mode, 1}}));  // Directional
  auto shown = [&](const std::string& name) {
    return hzcli::controlsNamed(pinned, name, false).at(0)->shownFor[motion - 1];
  };
  EXPECT_TRUE(shown("Direction"));
  EXPECT_TRUE(shown("Blur Length"));
  EXPECT_FALSE(shown("Blur Amount"));
  EXPECT_FALSE(shown("Max Displacement"));
  double v = 0;
  // Pinning is for the description only: the host must still hold the popup's own default
  // afterwards.
  ASSERT_TRUE(l.host.valueAt(mode, 0, &v));
  EXPECT_EQ(v, l.host.params()[static_cast<size_t>(mode)].defaultValue);  // left at its default
}

TEST(Controls, KeyframesGivenOneByOneParseAsTheCommandLines) {
  Loaded l;
  ASSERT_TRUE(l.ok) << l.failure.message;
  const hzcli::Control& blurriness = l.named("Blurriness");
  hzcli::ControlValue byText, byKeys;
  // Both forms give frame 1100 before 1001, so the comparison below also shows that both come out
  // in time order.
  ASSERT_TRUE(hzcli::parseControlValue(blurriness, "40@1100,2@1001", byText, l.failure));
  ASSERT_TRUE(hzcli::parseKeyframes(blurriness, {{1100, "40"}, {1001, "2"}}, byKeys, l.failure));
  ASSERT_EQ(byKeys.keys.size(), 2u);
  EXPECT_EQ(byKeys.keys[0].time, 1001);  // sorted
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(byKeys.keys[i].time, byText.keys[i].time);
    EXPECT_EQ(byKeys.keys[i].value, byText.keys[i].value);
  }
  EXPECT_TRUE(byKeys.keyed);

  // A repeated frame is refused rather than letting the last value win, and -2 lies below
  // Blurriness's range, which starts at 0.
  const struct {
    std::vector<hzcli::TextKey> keys;
    const char* message;
  } bad[] = {
      {{{1, "2"}, {1, "3"}}, "two keyframes at frame 1"},
      {{{1.5, "2"}}, "frames are whole numbers"},
      {{{1, "-2"}}, "outside the valid range"},
  };
  for (const auto& b : bad) {
    hzcli::ControlValue out;
    // The last argument is the word the message must open with, as the check for position 0 below
    // shows.
    EXPECT_FALSE(hzcli::parseKeyframes(blurriness, b.keys, out, l.failure, "controls"));
    EXPECT_NE(l.failure.message.find(b.message), std::string::npos) << l.failure.message;
    EXPECT_EQ(l.failure.message.rfind("controls \"Blurriness\"", 0), 0u) << l.failure.message;
  }
}

}  // namespace
