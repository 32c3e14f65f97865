// The image files behind one layer (the render's input or a bound layer
// control) as the host asks for them by time: frames decoded ahead for the
// renders under way, kept a little after, and other times (the neighbour
// frames of a tracked motion blur) decoded on demand. A time without a file is
// an empty layer, as the host gives for a time without footage.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Exit.h"
#include "ImageIO.h"
#include "Movie.h"
#include "SequencePath.h"

namespace hzcli {

class LayerFiles {
 public:
  // Images are read into worlds of `depth`, refused beyond `maxPixels`; up to
  // `keep` finished frames stay at hand once neighbours have been asked for.
  // A movie (`movie` given) answers with its frame at each time.
  LayerFiles(SequencePath path, int depth, size_t keep, int64_t maxPixels,
             std::shared_ptr<MovieReader> movie = nullptr)
      : path_(std::move(path)),
        depth_(depth),
        keep_(keep),
        maxPixels_(maxPixels),
        movie_(std::move(movie)) {}

  // A plain path: one image for every time.
  bool still() const { return !path_.isSequence() && !movie_; }

  // The image at `frame`, decoded now (into `storage` when given), with its
  // file's header in `info` when given; null with `failure` set when it
  // cannot be read.
  std::shared_ptr<Image> decode(int frame, Failure& failure, std::vector<uint8_t> storage = {},
                                ReadInfo* info = nullptr) const;

  // The header of the file at `frame`; false with `failure` set.
  bool probe(int frame, ReadInfo& info, Failure& failure) const {
    if (movie_) {
      info = movie_->header();
      return true;
    }
    return probeImage(path_.at(frame), info, failure, maxPixels_);
  }

  // A still, decoded once and kept (its header too).
  std::shared_ptr<const Image> stillImage(Failure& failure, ReadInfo* info = nullptr);

  // A frame being rendered: answered until released.
  void hold(int frame, std::shared_ptr<Image> img);

  // The frame is done. Kept among the recent ones when neighbours are read;
  // otherwise handed back (for its storage).
  std::shared_ptr<Image> release(int frame);

  // The host's question: the layer at a time (in frames). Null for a time
  // without a file, or with a file that cannot be read; that failure is kept
  // for takeFetchFailure() on the thread that asked.
  std::shared_ptr<const Image> fetch(int64_t time);

  // The first failure of fetch() on this thread since the last call (the
  // host asks for layers on the thread that sends the render), if any.
  static std::optional<Failure> takeFetchFailure();

  // A frame already read as a neighbour, or null.
  std::shared_ptr<Image> recent(int frame);

 private:
  void remember(int frame, std::shared_ptr<Image> img);

  SequencePath path_;
  int depth_;
  size_t keep_;
  int64_t maxPixels_;
  std::shared_ptr<MovieReader> movie_;
  std::mutex mutex_;
  std::shared_ptr<const Image> still_;
  ReadInfo stillInfo_;
  std::map<int, std::shared_ptr<Image>> held_;
  std::deque<std::pair<int, std::shared_ptr<Image>>> recent_;
  bool neighbours_ = false;
};

}  // namespace hzcli
