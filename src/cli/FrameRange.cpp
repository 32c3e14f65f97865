/*
 * Turns frame list text into frame numbers and back. Parsing cuts the list at commas, reads each
 * term from the front, and expands it through one span routine that a plain start/end/step request
 * also uses. One collector per call spans all the terms, so repeats are dropped across the whole
 * list. When parsing fails, frames from earlier terms stay in the output vector.
 */
#include "FrameRange.h"

#include <charconv>
#include <cstdint>
#include <unordered_set>

namespace hzcli {

namespace {

// A list longer than this is a typo, not a render.
constexpr long long kMaxFrames = 10'000'000;

// Reads an optionally negative integer at the front of `text`.
bool takeInt(std::string_view& text, int& value) {
  // from_chars takes a leading minus but no plus sign or space, and fails on a value outside int.
  // `text` moves on only after success.
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr == first) return false;
  text.remove_prefix(static_cast<size_t>(ptr - first));
  return true;
}

// `frames` keeps the order of first appearance, while `seen` only answers whether a number was
// already added.
struct Collector {
  std::vector<int>& frames;
  std::unordered_set<int> seen;
  bool add(int f) {
    if (static_cast<long long>(frames.size()) >= kMaxFrames) return false;
    if (seen.insert(f).second) frames.push_back(f);
    return true;
  }
};

bool addSpan(Collector& out, int start, int end, int step, bool complement, std::string& error) {
  if (step <= 0) {
    error = "the frame step must be positive";
    return false;
  }
  const long long dir = end >= start ? 1 : -1;
  // Widened before subtracting, since the distance between two ints can overflow int. The limit
  // applies to the whole span before the step thins it, so 1-20000000x1000 is refused.
  const long long count =
      (dir > 0 ? static_cast<long long>(end) - start : static_cast<long long>(start) - end) + 1;
  if (count > kMaxFrames) {
    error = "too many frames (more than " + std::to_string(kMaxFrames) + ")";
    return false;
  }
  for (long long i = 0; i < count; ++i) {
    // Steps count from `start`, not from zero: 10-1x3 gives 10, 7, 4, 1, and 10-1y3 gives the
    // other six.
    const bool onStep = i % step == 0;
    if (onStep == complement) continue;
    if (!out.add(static_cast<int>(start + dir * i))) {
      error = "too many frames (more than " + std::to_string(kMaxFrames) + ")";
      return false;
    }
  }
  return true;
}

}  // namespace

bool parseFrameRange(std::string_view list, std::vector<int>& frames, std::string& error) {
  frames.clear();
  Collector out{frames, {}};
  if (list.empty()) {
    error = "empty frame list";
    return false;
  }
  size_t pos = 0;
  // `<=` lets a trailing comma produce an empty last term, which is then rejected.
  while (pos <= list.size()) {
    const size_t comma = list.find(',', pos);
    const std::string_view term =
        list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    std::string_view rest = term;
    int start = 0;
    if (!takeInt(rest, start)) {
      error = "bad frame list term \"" + std::string(term) + "\"";
      return false;
    }
    int end = start;
    int step = 1;
    bool complement = false;
    // This dash is the range sign; any further one belongs to the number, so -5--1 reads as -5 to
    // -1.
    if (!rest.empty() && rest.front() == '-') {
      rest.remove_prefix(1);
      if (!takeInt(rest, end)) {
        error = "bad frame list term \"" + std::string(term) + "\"";
        return false;
      }
      if (!rest.empty() && (rest.front() == 'x' || rest.front() == 'y')) {
        complement = rest.front() == 'y';
        rest.remove_prefix(1);
        if (!takeInt(rest, step)) {
          error = "bad frame step in \"" + std::string(term) + "\"";
          return false;
        }
      }
    }
    if (!rest.empty()) {
      error = "bad frame list term \"" + std::string(term) + "\"";
      return false;
    }
    if (!addSpan(out, start, end, step, complement, error)) return false;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return true;
}

bool frameSpan(int start, int end, int step, std::vector<int>& frames, std::string& error) {
  frames.clear();
  Collector out{frames, {}};
  return addSpan(out, start, end, step, false, error);
}

std::string frameListText(const std::vector<int>& frames, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < frames.size();) {
    size_t j = i + 1;
    // Zero for the last frame, which therefore stands alone.
    const int64_t dir = j < frames.size() ? int64_t{frames[j]} - frames[i] : 0;
    if (dir == 1 || dir == -1) {
      while (j < frames.size() && int64_t{frames[j]} - frames[j - 1] == dir) ++j;
    }
    if (!out.empty()) out += separator;
    out += std::to_string(frames[i]);
    if (j - i > 1) {
      out += '-';
      out += std::to_string(frames[j - 1]);
    }
    i = j;
  }
  return out;
}

}  // namespace hzcli
