#include "ExrWriter.h"

#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfThreading.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

namespace hzcli {

namespace {

// A file held in memory, for OpenEXR to read.
class MemoryInput final : public Imf::IStream {
 public:
  explicit MemoryInput(const std::vector<unsigned char>& bytes)
      : IStream("header"), bytes_(bytes) {}
  bool read(char c[], int n) override {
    if (n < 0 || pos_ > bytes_.size() || static_cast<size_t>(n) > bytes_.size() - pos_)
      throw std::runtime_error("the header written is shorter than its fields");
    std::memcpy(c, bytes_.data() + pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return pos_ < bytes_.size();
  }
  uint64_t tellg() override { return pos_; }
  void seekg(uint64_t pos) override { pos_ = static_cast<size_t>(pos); }

 private:
  const std::vector<unsigned char>& bytes_;
  size_t pos_ = 0;
};

// OpenEXR's output through the command's sink (which records a failed write
// for the checks after the file is closed).
class SinkOutput final : public Imf::OStream {
 public:
  explicit SinkOutput(OIIO::Filesystem::IOProxy& sink) : OStream("output"), sink_(sink) {}
  void write(const char c[], int n) override {
    if (n > 0) sink_.write(c, static_cast<size_t>(n));
  }
  uint64_t tellp() override { return static_cast<uint64_t>(sink_.tell()); }
  void seekp(uint64_t pos) override { sink_.seek(static_cast<int64_t>(pos)); }

 private:
  OIIO::Filesystem::IOProxy& sink_;
};

// The header OpenImageIO writes for `description`: a one-pixel file of it made in
// memory and read back, with the data window set to the image's.
Imf::Header headerOf(const OIIO::ImageSpec& description) {
  OIIO::ImageSpec tiny = description;
  tiny.x = tiny.y = 0;
  tiny.width = tiny.height = 1;
  std::vector<unsigned char> bytes;
  OIIO::Filesystem::IOVecOutput memory(bytes);
  const std::vector<float> pixel(static_cast<size_t>(description.nchannels), 0.0f);
  auto out = OIIO::ImageOutput::create("openexr");
  if (!out || !out->set_ioproxy(&memory) || !out->open("header.exr", tiny) ||
      !out->write_image(OIIO::TypeDesc::FLOAT, pixel.data()) || !out->close())
    throw std::runtime_error(out ? out->geterror() : OIIO::geterror());
  MemoryInput in(bytes);
  Imf::Header header = Imf::InputFile(in).header();
  header.dataWindow() = Imath::Box2i(
      Imath::V2i(description.x, description.y),
      Imath::V2i(description.x + description.width - 1, description.y + description.height - 1));
  return header;
}

}  // namespace

void useExrThreads(int threads) {
  Imf::setGlobalThreadCount(threads);
}

bool writeExr(OIIO::Filesystem::IOProxy& sink, const OIIO::ImageSpec& header, float* pixels,
              std::string& error) {
  try {
    const Imf::Header h = headerOf(header);
    const bool half = header.format == OIIO::TypeDesc::HALF;
    const size_t samples =
        static_cast<size_t>(header.width) * static_cast<size_t>(header.height) * header.nchannels;
    // Each half goes no further than the float it comes from: forward in place
    // (through bytes, as the two types share the storage).
    if (half) {
      auto* bytes = reinterpret_cast<unsigned char*>(pixels);
      for (size_t i = 0; i < samples; ++i) {
        float f;
        std::memcpy(&f, bytes + i * sizeof(float), sizeof f);
        const Imath::half h16(f);
        std::memcpy(bytes + i * sizeof(Imath::half), &h16, sizeof h16);
      }
    }
    const size_t sample = half ? sizeof(Imath::half) : sizeof(float);
    const size_t pixel = sample * static_cast<size_t>(header.nchannels);
    const auto* base = reinterpret_cast<const char*>(pixels);
    Imf::FrameBuffer frame;
    for (int c = 0; c < header.nchannels; ++c) {
      const std::string name = header.channel_name(c);
      if (!h.channels().findChannel(name))
        throw std::runtime_error("no channel " + name + " in the header written");
      frame.insert(name, Imf::Slice::Make(half ? Imf::HALF : Imf::FLOAT,
                                          base + sample * static_cast<size_t>(c), h.dataWindow(),
                                          pixel, pixel * static_cast<size_t>(header.width)));
    }
    SinkOutput stream(sink);
    Imf::OutputFile file(stream, h, Imf::globalThreadCount());
    file.setFrameBuffer(frame);
    file.writePixels(header.height);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace hzcli
