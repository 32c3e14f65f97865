// Movie files in and out of a render, through ffmpeg's libraries, frame by
// frame: a movie's frames are numbered from 0 in presentation order, decoded
// into worlds as image files are (straight RGBA; more than 8 bits through 16-bit
// samples), and a movie output is encoded in the order of the frames rendered,
// into a temporary file renamed into place once complete.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Exit.h"
#include "ImageIO.h"

namespace hzcli {

// A rational number as ffmpeg's libraries keep rates and time bases.
struct Rational {
  int num = 0;
  int den = 1;
};

// A video stream's colour tags, as ffmpeg numbers them (2: unspecified;
// range 0 unspecified, 1 limited, 2 full).
struct MovieColour {
  int primaries = 2;
  int transfer = 2;
  int matrix = 2;
  int range = 0;
};

// What a movie holds, found when it is opened.
struct MovieInfo {
  std::string path;
  int width = 0, height = 0;
  int count = 0;  // frames, numbered 0 .. count - 1
  Rational rate;  // the average frame rate
  Rational timeBase;
  std::vector<int64_t> pts;  // each frame's presentation time, in timeBase
  int bits = 8;              // of the decoded samples
  bool alpha = false;
  double pixelAspect = 1.0;
  MovieColour colour;
  std::string codec, pixFmt;  // ffmpeg's names
  int audioStreams = 0;
};

class MovieReader {
 public:
  // Opens `path` and numbers its frames (reading its packets once). Fails
  // with kExitIO. Decoding runs on up to `threads` threads.
  static std::shared_ptr<MovieReader> open(const std::string& path, int threads, Failure& failure);
  ~MovieReader();
  MovieReader(const MovieReader&) = delete;
  MovieReader& operator=(const MovieReader&) = delete;

  const MovieInfo& info() const { return info_; }
  // The movie as an image file's header: size, channels, depth, aspect.
  ReadInfo header() const;
  // Frame `index` in a world of `depth` (its storage taken from `out` where
  // it can be). Fails with kExitIO naming the frame, for an index outside the
  // movie and for a frame the decoder reports damaged or cannot give.
  // Frames are best read in order; any order works (by seeking).
  bool read(int index, int depth, Image& out, Failure& failure);

  struct State;

 private:
  MovieReader() = default;
  MovieInfo info_;
  std::mutex mutex_;
  std::unique_ptr<State> state_;
};

// What the command line says about a movie output.
struct MovieSettings {
  std::string codec;           // --codec; empty: the container's default
  std::string pixFmt;          // --pix-fmt; empty: the codec's default here
  std::optional<int> crf;      // --crf
  std::optional<int> quality;  // --quality (the encoder's quantiser scale)
};

// A movie output, resolved against what the libraries can encode.
struct MovieOutput {
  std::string container;  // ffmpeg's muxer name
  std::string codec;      // encoder name
  std::string pixFmt;
  std::string profile;  // the encoder's "profile" option, when set
  std::optional<int> crf;
  std::optional<int> quality;
  bool alpha = false;        // the pixel format carries alpha
  bool sixteenBits = false;  // frames reach the encoder as 16-bit samples
};

// The codec and pixel format for `path`'s container: the defaults (.mov
// ProRes 422 HQ, or 4444 when `alpha`; .mp4 H.264 at CRF 18; .mkv FFV1,
// lossless RGB; .mxf DNxHR HQX) or what `settings` names. An unknown codec,
// one the container cannot hold, an unknown or unsupported pixel format, a
// --crf the codec has no use for: kExitUsage, listing what is available.
// FFV1 stores RGB at 16 bits when `sixteenBits` (a world above 8 bits).
bool planMovieOutput(const std::string& path, const MovieSettings& settings, bool alpha,
                     bool sixteenBits, MovieOutput& out, Failure& failure);

// When the frames of a movie output are shown, and the audio kept with them.
struct MovieTiming {
  Rational timeBase;
  Rational rate;
  std::vector<int64_t> pts;  // of each frame rendered, in plan order, in timeBase
  // The span of the source's audio kept (in seconds of the source), when
  // the frames play forward; everything when they are the whole movie.
  bool audio = false;
  bool wholeMovie = false;
  double audioFrom = 0, audioTo = 0;
};

// The frames' times: a movie input's own timestamps (variable rates kept),
// starting at 0, when the frames play forward and no rate is given; else one
// frame every 1/rate.
MovieTiming movieTiming(const MovieInfo* source, const std::vector<int>& frames,
                        std::optional<Rational> rate);

class MovieWriter {
 public:
  // Creates the temporary file beside `path` and the encoder for frames of
  // `width` x `height`. `source` gives the colour tags, pixel aspect and the
  // audio streams to copy (null for stills and sequences). Fails with kExitIO.
  static std::unique_ptr<MovieWriter> open(const std::string& path, const MovieOutput& output,
                                           int width, int height, double pixelAspect,
                                           const MovieTiming& timing, const MovieInfo* source,
                                           int threads, Failure& failure);
  ~MovieWriter();  // removes the temporary file unless finished
  MovieWriter(const MovieWriter&) = delete;
  MovieWriter& operator=(const MovieWriter&) = delete;

  // Encodes the next frame (the `position`-th of the timing). Sets
  // `alphaDropped` where alpha below 1 was written over black.
  bool write(Image&& frame, size_t position, Failure& failure, bool* alphaDropped);
  // Drains the encoder, writes the rest of the audio and the trailer, checks
  // every byte reached the disk and renames the file into place (never over
  // an existing file with `noClobber`).
  bool finish(bool noClobber, Failure& failure);
  // Audio streams that the container cannot hold, said once.
  const std::vector<std::string>& warnings() const { return warnings_; }

  struct State;

 private:
  MovieWriter() = default;
  std::unique_ptr<State> state_;
  std::vector<std::string> warnings_;
};

// ffmpeg's libraries log nothing on stderr (failures come back as messages).
void quietMovieLibraries();

}  // namespace hzcli
