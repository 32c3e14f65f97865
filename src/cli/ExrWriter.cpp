/*
 * Puts an EXR file together with OpenEXR and sends its bytes to an OpenImageIO proxy, either from
 * fresh pixels or by copying pixels that are already compressed. Both routes take the first part's
 * header from headerOf, which lets OpenImageIO translate the metadata, then adjust it and append
 * the headers of the source's other parts. SinkOutput carries the bytes out, and copyPart moves a
 * kept part without decoding it. Standard exceptions end at the two entry points, which turn them
 * into false and a message.
 */
#include "ExrWriter.h"

#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfDeepScanLineInputPart.h>
#include <OpenEXR/ImfDeepScanLineOutputPart.h>
#include <OpenEXR/ImfDeepTiledInputPart.h>
#include <OpenEXR/ImfDeepTiledOutputPart.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfTiledInputPart.h>
#include <OpenEXR/ImfTiledOutputPart.h>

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
  // Follows OpenEXR's contract: false means the last byte has just been taken, and running short
  // throws. The position is compared with the size before the subtraction, which could wrap
  // otherwise. With 10 bytes and the position at 8, reading 2 returns false and reading 3 throws.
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
  // OpenEXR goes back to fill in its table of chunk offsets once the chunks are written, so the
  // sink has to be able to seek.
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
  // The proxy takes the bytes, so no file called header.exr appears on disk. When create gives no
  // writer, the reason is in OpenImageIO's global error instead of the writer's own.
  if (!out || !out->set_ioproxy(&memory) || !out->open("header.exr", tiny) ||
      !out->write_image(OIIO::TypeDesc::FLOAT, pixel.data()) || !out->close())
    throw std::runtime_error(out ? out->geterror() : OIIO::geterror());
  MemoryInput in(bytes);
  Imf::Header header = Imf::InputFile(in).header();
  // EXR windows include their last pixel, hence the minus one: x 10 and width 100 give columns 10
  // to 109.
  header.dataWindow() = Imath::Box2i(
      Imath::V2i(description.x, description.y),
      Imath::V2i(description.x + description.width - 1, description.y + description.height - 1));
  return header;
}

Imf::PixelType pixelTypeOf(const OIIO::TypeDesc& t) {
  if (t == OIIO::TypeDesc::HALF) return Imf::HALF;
  if (t == OIIO::TypeDesc::UINT) return Imf::UINT;
  return Imf::FLOAT;
}

// The kind of a part: single-part files may not name theirs.
std::string partType(const Imf::Header& h) {
  if (h.hasType()) return h.type();
  return h.hasTileDescription() ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE;
}

// Part `i` of `in` into part `i` of `out`, as it is coded.
void copyPart(Imf::MultiPartOutputFile& out, Imf::MultiPartInputFile& in, int i) {
  // The compressed chunks are moved as they are, so OpenEXR needs the output header to agree with
  // the source on things such as channels, compression and data window, and throws where it does
  // not.
  const std::string type = partType(in.header(i));
  if (type == Imf::TILEDIMAGE) {
    Imf::TiledInputPart from(in, i);
    Imf::TiledOutputPart(out, i).copyPixels(from);
  } else if (type == Imf::DEEPSCANLINE) {
    Imf::DeepScanLineInputPart from(in, i);
    Imf::DeepScanLineOutputPart(out, i).copyPixels(from);
  } else if (type == Imf::DEEPTILE) {
    Imf::DeepTiledInputPart from(in, i);
    Imf::DeepTiledOutputPart(out, i).copyPixels(from);
  } else {
    Imf::InputPart from(in, i);
    Imf::OutputPart(out, i).copyPixels(from);
  }
}

// Part 0's header among those of a multi-part file: named and typed as
// every part must be.
void asFirstPart(Imf::Header& h, const Imf::Header& sourceFirst) {
  h.setName(sourceFirst.hasName() ? sourceFirst.name() : std::string("rgba"));
  h.setType(h.hasTileDescription() ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE);
}

}  // namespace

void useExrThreads(int threads) {
  Imf::setGlobalThreadCount(threads);
}

bool writeExr(OIIO::Filesystem::IOProxy& sink, const OIIO::ImageSpec& header, void* pixels,
              const std::string& otherParts, std::string& error) {
  try {
    Imf::Header h = headerOf(header);
    const bool native = !header.channelformats.empty();
    const bool half = !native && header.format == OIIO::TypeDesc::HALF;
    const size_t samples =
        static_cast<size_t>(header.width) * static_cast<size_t>(header.height) * header.nchannels;
    // Each half goes no further than the float it comes from: forward in place
    // (through bytes, as the two types share the storage).
    if (half) {
      // Sample 3 is read from bytes 12 to 15 and written to bytes 6 and 7, behind all that is
      // still unread. The caller's floats are gone afterwards, even if a later step fails.
      auto* bytes = static_cast<unsigned char*>(pixels);
      for (size_t i = 0; i < samples; ++i) {
        float f;
        std::memcpy(&f, bytes + i * sizeof(float), sizeof f);
        const Imath::half h16(f);
        std::memcpy(bytes + i * sizeof(Imath::half), &h16, sizeof h16);
      }
    }
    std::vector<OIIO::TypeDesc> types(static_cast<size_t>(header.nchannels),
                                      half ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::FLOAT);
    if (native) types = header.channelformats;
    // The step from one pixel to the next is the sum of its channels' sizes: four halves make 8
    // bytes, and four halves with a float depth make 12.
    size_t pixel = 0;
    for (const OIIO::TypeDesc& t : types) pixel += t.size();
    const auto* base = static_cast<const char*>(pixels);
    Imf::FrameBuffer frame;
    size_t offset = 0;
    for (int c = 0; c < header.nchannels; ++c) {
      const std::string name = header.channel_name(c);
      // OpenEXR matches slices to channels by name and ignores a slice the header does not know,
      // so a renamed channel would lose its data silently without this check.
      if (!h.channels().findChannel(name))
        throw std::runtime_error("no channel " + name + " in the header written");
      // Slice::Make shifts the base pointer by the window's origin, because OpenEXR addresses
      // samples by absolute coordinates while the buffer starts at the window's corner.
      frame.insert(
          name, Imf::Slice::Make(pixelTypeOf(types[static_cast<size_t>(c)]), base + offset,
                                 h.dataWindow(), pixel, pixel * static_cast<size_t>(header.width)));
      offset += types[static_cast<size_t>(c)].size();
    }
    // Declared before the output file so that it is destroyed after it: the file's destructor
    // still writes the offset table through this stream.
    SinkOutput stream(sink);
    if (otherParts.empty()) {
      Imf::OutputFile file(stream, h, Imf::globalThreadCount());
      file.setFrameBuffer(frame);
      file.writePixels(header.height);
      return true;
    }
    Imf::MultiPartInputFile in(otherParts.c_str(), Imf::globalThreadCount());
    std::vector<Imf::Header> headers = {h};
    asFirstPart(headers[0], in.header(0));
    for (int i = 1; i < in.parts(); ++i) headers.push_back(in.header(i));
    // The first part's shared attributes (display window, pixel aspect) are
    // every part's.
    Imf::MultiPartOutputFile file(stream, headers.data(), static_cast<int>(headers.size()), true,
                                  Imf::globalThreadCount());
    Imf::OutputPart first(file, 0);
    first.setFrameBuffer(frame);
    first.writePixels(header.height);
    for (int i = 1; i < in.parts(); ++i) copyPart(file, in, i);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool copyExr(OIIO::Filesystem::IOProxy& sink, const OIIO::ImageSpec& header,
             const std::string& source, std::string& error) {
  try {
    Imf::MultiPartInputFile in(source.c_str(), Imf::globalThreadCount());
    const Imf::Header& from = in.header(0);
    Imf::Header h = headerOf(header);
    // What the coded pixels depend on is the source's.
    h.channels() = from.channels();
    h.compression() = from.compression();
    h.lineOrder() = from.lineOrder();
    h.dataWindow() = from.dataWindow();
    if (from.hasTileDescription()) h.setTileDescription(from.tileDescription());
    std::vector<Imf::Header> headers = {h};
    // A file with one part needs no part name, only the type its coded pixels have, which may be a
    // deep one.
    if (in.parts() > 1)
      asFirstPart(headers[0], from);
    else
      headers[0].setType(partType(from));
    for (int i = 1; i < in.parts(); ++i) headers.push_back(in.header(i));
    SinkOutput stream(sink);
    Imf::MultiPartOutputFile file(stream, headers.data(), static_cast<int>(headers.size()), true,
                                  Imf::globalThreadCount());
    for (int i = 0; i < in.parts(); ++i) copyPart(file, in, i);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace hzcli
