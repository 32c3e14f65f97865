// Whole renders through the probe effect, which copies its input into its
// output on the host's pool: the worlds the host builds at each depth and
// downsample, concurrent frames, cancels and injected failures.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "Affinity.h"
#include "HostTestSupport.h"

using hzhost::Call;
using hzhost::callsOf;
using hzhost::Image;
using hzhost::LayerSource;
using hzhost::Rect;
using hzhost::RenderOptions;
using namespace hosttest;

TEST(HostRender, FullResolutionWorldsCarryTheImageUnchangedAtEveryDepth) {
  for (int depth : {8, 16, 32}) {
    auto host = probeHost();
    const Image in = pattern(37, 21, depth);
    ASSERT_TRUE(host->bindLayer(0, LayerSource::still(in)));
    RenderOptions opt;
    opt.depth = depth;
    opt.poisonOutput = true;
    const auto r = host->render(opt);
    ASSERT_TRUE(r.ok()) << depth << ": " << r.err << " " << r.hostError;
    EXPECT_EQ(r.rect, (Rect{0, 0, 37, 21}));
    EXPECT_EQ(r.image.depth, depth);
    EXPECT_EQ(r.image.bytes, in.bytes) << depth;
    EXPECT_EQ(host->preRenderDataDeleted(), 1) << depth;
    EXPECT_TRUE(host->violations().empty()) << depth;
    EXPECT_TRUE(host->unreleased().empty()) << depth;
  }
}

TEST(HostRender, DepthConversionAndDownsampleFollowTheStraightColourRules) {
  // 4 x 2 in 8 bits, rendered at 16 bits and half size: each output pixel is
  // the premultiplied mean of a 2 x 2 block, back in straight colour.
  Image in = Image::make(4, 2, 8);
  const float px[8][4] = {
      {1, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 0}, {0, 1, 0, 0},  // row 0
      {0, 0, 0, 1}, {0, 0, 0, 1}, {1, 1, 1, 1}, {0, 0, 1, 0},  // row 1
  };
  for (int i = 0; i < 8; ++i) {
    for (int c = 0; c < 4; ++c) in.set(i % 4, i / 4, c, px[i][c]);
  }
  auto host = probeHost();
  ASSERT_TRUE(host->bindLayer(0, LayerSource::still(in)));
  RenderOptions opt;
  opt.depth = 16;
  opt.downsample(2);
  const auto r = host->render(opt);
  ASSERT_TRUE(r.ok()) << r.err << " " << r.hostError;
  ASSERT_EQ(r.rect, (Rect{0, 0, 2, 1}));
  // Left block: two red and two black, all opaque. Right block: one opaque
  // white among transparent pixels, whose colour must not leak in.
  const float expect[2][4] = {{0.5f, 0, 0, 1}, {1, 1, 1, 0.25f}};
  for (int x = 0; x < 2; ++x) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_FLOAT_EQ(r.image.at(x, 0, c), expect[x][c]) << "pixel " << x << " channel " << c;
    }
  }
}

TEST(HostRender, RecycledMemoryNeverShowsAnEarlierFrame) {
  // Worlds and outputs of a megabyte and more are recycled between renders.
  auto host = probeHost();
  ASSERT_TRUE(host->bindLayer(0, LayerSource::still(pattern(512, 512, 8))));
  RenderOptions opt;
  opt.depth = 8;
  auto first = host->render(opt);
  ASSERT_TRUE(first.ok());
  Image old = first.image;
  const uint8_t* storage = old.bytes.data();
  opt.recycle = &old;
  auto second = host->render(opt);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.image.bytes, first.image.bytes);
  EXPECT_TRUE(old.bytes.empty()) << "the storage moved into the new output";
  // The output world was made in it: the world and the image are one frame of memory.
  EXPECT_EQ(second.image.bytes.data(), storage);
  // A render that writes nothing gets a clear output, not the last frame's.
  host->faults().calls.push_back({"iterate_generic", -1, 0, 11});
  opt.recycle = nullptr;
  const auto failed = host->render(opt);
  EXPECT_EQ(failed.err, 11);
  ASSERT_EQ(failed.image.bytes.size(), first.image.bytes.size());
  EXPECT_EQ(std::count(failed.image.bytes.begin(), failed.image.bytes.end(), 0),
            static_cast<std::ptrdiff_t>(failed.image.bytes.size()));
}

TEST(HostRender, WorldMemoryIsReusedAndBoundedByTheFramesHoldingIt) {
  auto host = probeHost();
  ASSERT_TRUE(host->bindLayer(0, LayerSource::still(pattern(512, 512, 32))));
  RenderOptions opt;
  opt.depth = 32;
  opt.keepOutput = false;
  ASSERT_TRUE(host->render(opt).ok());
  // The frame's layer and output worlds, all waiting for the next frame.
  const size_t frame = host->worldMemory().held;
  EXPECT_GE(frame, size_t{8} << 20);  // an input and an output of 512 x 512 float RGBA
  EXPECT_EQ(host->worldMemory().bound, frame);
  ASSERT_TRUE(host->render(opt).ok());
  EXPECT_EQ(host->worldMemory().held, frame);
  // Two frames holding worlds at once may leave both frames' worlds behind.
  {
    auto a = host->frame(opt), b = host->frame(opt);
    ASSERT_TRUE(a.preRender().ok() && b.preRender().ok());
    ASSERT_TRUE(a.smartRender().ok() && b.smartRender().ok());
  }
  EXPECT_EQ(host->worldMemory().held, 2 * frame);
  EXPECT_EQ(host->worldMemory().bound, 2 * frame);
  // Worlds of another size push the oldest blocks out rather than add to them.
  opt.request = hzhost::Rect{0, 0, 512, 256};
  ASSERT_TRUE(host->render(opt).ok());
  EXPECT_LE(host->worldMemory().held, host->worldMemory().bound);
}

TEST(HostRender, SmartRenderSentAgainKeepsTheFrameWorlds) {
  // As a host's cache does, a frame keeps the worlds its smart render checks
  // out until it is pre-rendered again; the entry's time is reported.
  auto host = probeHost();
  const Image in = pattern(400, 200, 32);  // big enough for recycled memory
  ASSERT_TRUE(host->bindLayer(0, LayerSource::still(in)));
  RenderOptions opt;
  opt.depth = 32;
  auto frame = host->frame(opt);
  ASSERT_TRUE(frame.preRender().ok());
  const auto first = frame.smartRender();
  ASSERT_TRUE(first.ok()) << first.err;
  EXPECT_EQ(first.output.bytes, in.bytes);
  EXPECT_GT(first.commandMs, 0.0);
  // A send that fails before writing hands back the output as the last one left it.
  host->faults().calls.push_back({"iterate_generic", -1, 0, 11});
  const auto second = frame.smartRender();
  EXPECT_EQ(second.err, 11);
  EXPECT_EQ(second.output.bytes, in.bytes);
  EXPECT_EQ(callsOf(second.calls, Call::CheckoutPixels).size(), 1u);
  // After a new pre-render the output is made afresh, clear.
  ASSERT_TRUE(frame.preRender().ok());
  const auto third = frame.smartRender();
  EXPECT_EQ(third.err, 11);
  ASSERT_EQ(third.output.bytes.size(), in.bytes.size());
  EXPECT_EQ(std::count(third.output.bytes.begin(), third.output.bytes.end(), 0),
            static_cast<std::ptrdiff_t>(in.bytes.size()));
  EXPECT_TRUE(host->violations().empty());
}

TEST(HostRender, SolidLayerIsOneRowRepeated) {
  auto host = probeHost();
  const float rgba[4] = {0.25f, 0.5f, 1.0f, 0.75f};
  ASSERT_TRUE(host->bindLayer(0, LayerSource::solid(5, 3, rgba)));
  RenderOptions opt;
  opt.depth = 8;
  const auto r = host->render(opt);
  ASSERT_TRUE(r.ok()) << r.err << " " << r.hostError;
  ASSERT_EQ(r.rect, (Rect{0, 0, 5, 3}));
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      for (int c = 0; c < 4; ++c) {
        EXPECT_FLOAT_EQ(r.image.at(x, y, c), std::floor(rgba[c] * 255 + 0.5f) / 255);
      }
    }
  }
}

TEST(HostPool, EveryItemRunsOnceWhileSeveralCommandsIterate) {
  auto host = probeHost();
  host->config().threads = 3;
  ASSERT_EQ(host->poolThreads(), 3);
  std::vector<std::thread> threads;
  threads.reserve(4);
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (host->command(1004).err != kErrNone) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // An item's error stops the iteration and is what iterate_generic returns.
  EXPECT_EQ(host->command(1005).err, 42);
}

// An item that throws, on the calling thread or on a worker, fails its
// iterate_generic and is reported as a violation; the pool goes on serving.
TEST(HostPool, SurvivesAnItemThatThrows) {
  auto host = probeHost();
  host->config().threads = 3;
  for (int32_t cmd : {1006, 1007}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(host->command(cmd).err, kErrStructDamaged);
    EXPECT_EQ(host->command(1004).err, kErrNone);
  }
  EXPECT_EQ(host->violations().size(), 2u);
}

TEST(HostPool, FramesRenderedAtOnceMatchFramesRenderedAlone) {
  auto host = probeHost();
  std::map<int64_t, Image> frames;
  for (int64_t t = 0; t < 8; ++t) frames[t] = pattern(300, 200, 16, static_cast<int32_t>(t));
  ASSERT_TRUE(host->bindLayer(0, LayerSource::perTime(frames)));
  std::vector<Image> outputs(8);
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int64_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      RenderOptions opt;
      opt.time = t;
      opt.depth = 16;
      outputs[static_cast<size_t>(t)] = host->render(opt).image;
    });
  }
  for (auto& th : threads) th.join();
  for (int64_t t = 0; t < 8; ++t) {
    EXPECT_EQ(outputs[static_cast<size_t>(t)].bytes, frames[t].bytes) << "frame " << t;
  }
  EXPECT_EQ(host->preRenderDataDeleted(), 8);
}

TEST(HostPool, DefaultThreadsAreTheCpusTheProcessMayRunOn) {
  EXPECT_EQ(static_cast<size_t>(hzhost::defaultThreads()), hztest::allowedCpus().size());
  for (int n : {1, 2}) {
    int threads = 0, poolThreads = 0;
    const bool ran = hztest::onCpus(static_cast<size_t>(n), [&] {
      threads = hzhost::defaultThreads();
      poolThreads = probeHost()->poolThreads();
    });
    if (!ran) continue;  // fewer CPUs here
    EXPECT_EQ(threads, n);
    EXPECT_EQ(poolThreads, n);
  }
  // An explicit count overrides the mask.
  int overridden = 0;
  hztest::onCpus(1, [&] {
    auto host = probeHost();
    host->config().threads = 3;
    overridden = host->poolThreads();
  });
  EXPECT_EQ(overridden, 3);
}

TEST(HostRender, CancelsReachThePlugInThroughTheAbortCallback) {
  auto host = probeHost();
  ASSERT_TRUE(host->bindLayer(0, LayerSource::still(pattern(64, 64, 8))));
  RenderOptions opt;
  opt.depth = 8;

  host->faults().cancelAfterPolls = 0;
  auto r = host->render(opt);
  EXPECT_EQ(r.err, kInterruptCancel);
  EXPECT_EQ(r.failedCommand, 24);
  EXPECT_GE(r.smart.abortPolls, 1);
  host->faults().cancelAfterPolls = -1;
  EXPECT_TRUE(host->render(opt).ok());

  std::atomic<bool> flag{true};
  opt.cancel = &flag;
  EXPECT_EQ(host->render(opt).err, kInterruptCancel);
  flag = false;
  EXPECT_TRUE(host->render(opt).ok());

  host->requestCancel();
  EXPECT_EQ(host->render(opt).err, kInterruptCancel);
  host->clearCancel();
  EXPECT_TRUE(host->render(opt).ok());
  EXPECT_TRUE(host->unreleased().empty());
}

TEST(HostRender, InjectedFailuresReachThePlugIn) {
  struct Case {
    const char* what;
    hzhost::CallFault fault;
    int32_t err;
    int32_t failedCommand;
  };
  const Case cases[] = {
      {"input checkout", {"checkout_layer", 1, 0, 7}, 7, 23},
      {"map checkout only", {"checkout_layer", 3, 0, 7}, 0, 0},  // the probe ignores it
      {"input pixels", {"checkout_layer_pixels", 1, 0, 9}, 9, 24},
      {"output", {"checkout_output", -1, 0, kErrOutOfMemory}, kErrOutOfMemory, 24},
      {"iterate", {"iterate_generic", -1, 1, 11}, 11, 24},
  };
  for (const Case& c : cases) {
    auto host = probeHost();
    ASSERT_TRUE(host->bindLayer(0, LayerSource::still(pattern(16, 16, 8))));
    host->faults().calls.push_back(c.fault);
    RenderOptions opt;
    opt.depth = 8;
    const auto r = host->render(opt);
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.failedCommand, c.failedCommand) << c.what;
    EXPECT_TRUE(r.hostError.empty()) << c.what;
    EXPECT_TRUE(host->unreleased().empty()) << c.what;
    EXPECT_EQ(host->preRenderDataDeleted(), c.failedCommand == 23 ? 0 : 1) << c.what;
  }
}

TEST(HostRender, AnExceptionEscapingTheEntryIsCaughtAndReported) {
  auto host = probeHost();
  ASSERT_TRUE(host->bindLayer(0, LayerSource::still(pattern(8, 8, 8))));
  host->faults().calls.push_back({"checkout_output", -1, 0, 0, hzhost::Raise::BadAlloc});
  const auto r = host->render(RenderOptions{});
  EXPECT_EQ(r.err, kErrStructDamaged);
  EXPECT_NE(r.hostError.find("exception"), std::string::npos);
  ASSERT_EQ(host->violations().size(), 1u);
  // The probe let the exception through with its iterate suite held.
  EXPECT_EQ(host->unreleased().size(), 1u);
}

TEST(HostRender, BadOptionsAreRefusedBeforeAnyCommand) {
  auto host = probeHost();
  RenderOptions opt;
  opt.depth = 12;
  auto r = host->render(opt);
  EXPECT_FALSE(r.hostError.empty());
  EXPECT_TRUE(r.pre.calls.empty());
  opt.depth = 8;
  opt.downsampleX = {0, 1};
  EXPECT_FALSE(host->render(opt).hostError.empty());
}
