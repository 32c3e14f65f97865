// The command's own EXR writer makes the file OpenImageIO's writer makes for
// the same header and pixels: windows, channels, metadata, compression, and
// the samples (half ones rounded alike).
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ExrWriter.h"

namespace {

using OIIO::TypeDesc;

// A decoded file: its header and its samples as floats. Empty pixels mean that it could not be
// read.
struct Read {
  OIIO::ImageSpec header;
  std::vector<float> pixels;
};

// Reads the file straight from memory; "file.exr" is only a name, as the proxy supplies the bytes.
// The proxy must be set before open, and it is declared before the reader so that it outlives it.
Read readBack(std::vector<unsigned char>& bytes) {
  OIIO::Filesystem::IOMemReader memory(bytes.data(), bytes.size());
  auto in = OIIO::ImageInput::create("openexr");
  Read r;
  OIIO::ImageSpec opened;
  if (!in || !in->set_ioproxy(&memory) || !in->open("file.exr", opened)) return r;
  r.header = in->spec();
  r.pixels.resize(r.header.image_pixels() * static_cast<size_t>(r.header.nchannels));
  // A failed read empties the pixels, so the caller has one sign for every failure.
  if (!in->read_image(0, 0, 0, r.header.nchannels, TypeDesc::FLOAT, r.pixels.data()))
    r.pixels.clear();
  return r;
}

TEST(ExrWriter, MakesTheFileOpenImageIOMakes) {
  for (const TypeDesc type : {TypeDesc::FLOAT, TypeDesc::HALF}) {
    // The data window deliberately differs from the display window: x runs from -5 to 31 against 0
    // to 29, and y from 3 to 23 against 0 to 19. A writer that mixed up the two would show it.
    OIIO::ImageSpec header(37, 21, 4, type);
    header.x = -5;
    header.y = 3;
    header.full_x = 0;
    header.full_y = 0;
    header.full_width = 30;
    header.full_height = 20;
    header.alpha_channel = 3;
    header.attribute("PixelAspectRatio", 2.0f);
    header.attribute("Software", "hazeloom");
    header.attribute("ImageDescription", "plate 12A");
    // Given, or each writer would stamp its own second.
    header.attribute("DateTime", "2026:12:18 12:00:00");
    // Piz is lossless, so the samples can be compared exactly below.
    header.attribute("compression", "piz");
    const float camera[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
    header.attribute("worldToCamera", TypeDesc::TypeMatrix, camera);
    // The values go below 0 and above 1, and the small ramp varies their low digits, so the half
    // pass has real rounding to do.
    std::vector<float> pixels(header.image_pixels() * 4);
    for (size_t i = 0; i < pixels.size(); ++i)
      pixels[i] = std::sin(0.37f * static_cast<float>(i)) * 3.0f + 1.0e-5f * static_cast<float>(i);
    std::vector<float> ours = pixels;  // converted where it lies for half

    std::vector<unsigned char> theirsBytes, oursBytes;
    {
      // The inner scope ends the writer and its sink before the bytes are read back.
      OIIO::Filesystem::IOVecOutput sink(theirsBytes);
      auto out = OIIO::ImageOutput::create("openexr");
      ASSERT_TRUE(out && out->set_ioproxy(&sink) && out->open("file.exr", header) &&
                  out->write_image(TypeDesc::FLOAT, pixels.data()) && out->close());
    }
    OIIO::Filesystem::IOVecOutput sink(oursBytes);
    std::string error;
    ASSERT_TRUE(hzcli::writeExr(sink, header, ours.data(), "", error)) << error;

    Read theirs = readBack(theirsBytes), mine = readBack(oursBytes);
    ASSERT_FALSE(theirs.pixels.empty());
    ASSERT_FALSE(mine.pixels.empty()) << type;
    // Fixed numbers are checked as well as the other file, so an error common to both would still
    // be noticed.
    EXPECT_EQ(mine.header.x, -5);
    EXPECT_EQ(mine.header.y, 3);
    EXPECT_EQ(mine.header.full_width, 30);
    EXPECT_EQ(mine.header.full_height, 20);
    EXPECT_EQ(mine.header.format, type);
    EXPECT_EQ(mine.header.channelnames, theirs.header.channelnames);
    // The serialized text compares the remaining metadata in one go.
    EXPECT_EQ(mine.header.serialize(OIIO::ImageSpec::SerialText),
              theirs.header.serialize(OIIO::ImageSpec::SerialText));
    EXPECT_EQ(mine.header.get_string_attribute("compression"), "piz");
    EXPECT_EQ(mine.pixels, theirs.pixels) << type;
  }
}

}  // namespace
