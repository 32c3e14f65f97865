// How many files are read and written at once: in proportion to the CPUs for
// codecs that code a file on one thread, a few for EXR, and back to a few
// where the frames they would hold do not fit in half the memory.
#include <gtest/gtest.h>

#include "Render.h"

namespace {

using hzcli::PipelineShape;
using hzcli::pipelineShape;
using hzcli::PipelineSize;

TEST(PipelineShape, CodersFollowTheCodecTheCpusAndTheMemory) {
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  constexpr double k4kFloat = 3840.0 * 2160 * 16;
  struct Case {
    const char* what;
    PipelineSize size;
    int decoders, encoders;
  };
  const Case cases[] = {
      {"PNG on 15 CPUs", {1, 15, false, false, k4kFloat, 64 * kGiB}, 3, 11},
      {"PNG on 2 CPUs", {1, 2, false, false, k4kFloat, 64 * kGiB}, 1, 1},
      {"EXR on 15 CPUs, 4 jobs", {4, 15, true, true, k4kFloat, 64 * kGiB}, 1, 3},
      // Half of 4 GiB holds 16 such frames; half of 2 GiB not even the few.
      {"PNG on 15 CPUs, 4 GiB", {1, 15, false, false, k4kFloat, 4 * kGiB}, 3, 7},
      {"PNG on 15 CPUs, 2 GiB", {1, 15, false, false, k4kFloat, 2 * kGiB}, 2, 3},
      {"memory unknown", {1, 15, false, false, k4kFloat, 0}, 3, 11},
  };
  for (const Case& c : cases) {
    const PipelineShape shape = pipelineShape(c.size);
    EXPECT_EQ(shape.decoders, c.decoders) << c.what;
    EXPECT_EQ(shape.encoders, c.encoders) << c.what;
    EXPECT_EQ(shape.frames, (shape.decoders + c.size.jobs) * 2 + c.size.jobs + shape.encoders)
        << c.what;
  }
}

}  // namespace
