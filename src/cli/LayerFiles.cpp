/*
 * Answers requests for a layer at a time from three places in turn: frames held for renders under
 * way, recently used frames, and a fresh decode from the image file or movie. The first request
 * that finds neither a held nor a recent frame switches on the keeping of finished frames, which
 * release() otherwise hands back for their storage. One mutex guards the held, recent and still
 * images, while decode failures met in fetch() are kept per thread until takeFetchFailure()
 * collects them.
 */
#include "LayerFiles.h"

#include <filesystem>
#include <system_error>

namespace hzcli {

namespace {

// A layer the host asked for that exists and cannot be read: the render that
// asked is not what the files hold.
thread_local std::optional<Failure> t_fetchFailure;

}  // namespace

std::optional<Failure> LayerFiles::takeFetchFailure() {
  // Moving from an optional leaves it engaged, so without the reset the same failure would be
  // reported again.
  std::optional<Failure> f = std::move(t_fetchFailure);
  t_fetchFailure.reset();
  return f;
}

std::shared_ptr<Image> LayerFiles::decode(int frame, Failure& failure, std::vector<uint8_t> storage,
                                          ReadInfo* info) const {
  auto img = std::make_shared<Image>();
  img->bytes = std::move(storage);
  if (movie_) {
    if (!movie_->read(frame, depth_, *img, failure)) return nullptr;
    if (info) *info = movie_->header();
    return img;
  }
  if (!readImage(path_.at(frame), depth_, *img, info, failure, maxPixels_)) return nullptr;
  return img;
}

std::shared_ptr<const Image> LayerFiles::stillImage(Failure& failure, ReadInfo* info) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lock is held through the decode so that concurrent callers share one image. A failed
  // decode leaves still_ null, so the next call tries again.
  if (!still_) still_ = decode(0, failure, {}, &stillInfo_);
  if (still_ && info) *info = stillInfo_;
  return still_;
}

void LayerFiles::hold(int frame, std::shared_ptr<Image> img) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_[frame] = std::move(img);
}

std::shared_ptr<Image> LayerFiles::release(int frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = held_.find(frame);
  if (it == held_.end()) return nullptr;
  std::shared_ptr<Image> img = std::move(it->second);
  held_.erase(it);
  if (!neighbours_) return img;
  // Null tells the caller that there is no storage to reuse: the frame now lives among the recent
  // ones.
  remember(frame, std::move(img));
  return nullptr;
}

std::shared_ptr<const Image> LayerFiles::fetch(int64_t time) {
  if (still()) {
    Failure ignored;
    return stillImage(ignored);
  }
  const int frame = static_cast<int>(time);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = held_.find(frame); it != held_.end()) return it->second;
    for (const auto& [f, img] : recent_) {
      if (f == frame) return img;
    }
    // Set before the file is looked for, so even a time without footage turns it on.
    neighbours_ = true;
  }
  std::error_code ec;
  if (movie_ ? frame < 0 || frame >= movie_->info().count
             : !std::filesystem::exists(path_.at(frame), ec))
    return nullptr;
  Failure failure;
  // Decoded outside the lock, so other threads can hold, release and fetch meanwhile.
  std::shared_ptr<Image> img = decode(frame, failure);
  // The first failure is kept; later ones on this thread do not replace it.
  if (!img && !t_fetchFailure) t_fetchFailure = failure;
  std::lock_guard<std::mutex> lock(mutex_);
  if (img) remember(frame, img);
  return img;
}

std::shared_ptr<Image> LayerFiles::recent(int frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [f, img] : recent_) {
    if (f == frame) return img;
  }
  return nullptr;
}

// Callers must already hold mutex_. The oldest entries go first once there are more than keep_.
void LayerFiles::remember(int frame, std::shared_ptr<Image> img) {
  recent_.emplace_back(frame, std::move(img));
  while (recent_.size() > keep_) recent_.pop_front();
}

}  // namespace hzcli
