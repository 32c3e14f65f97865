// Frame lists as compositing artists write them: "1-100", "1-100x2" (every
// second frame), "1-100y2" (the frames "x2" skips), "3,4,10-20x2", reversed
// ranges such as "10-1", and negative frames ("-5--1").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hzcli {

// Parses `list` into frames in the order written, each frame once (a repeat is
// dropped). False with a message naming the bad part when the text does not
// parse or a step is not positive.
bool parseFrameRange(std::string_view list, std::vector<int>& frames, std::string& error);

// The frames from `start` to `end` (either direction) every `step` frames.
// False when step is not positive.
bool frameSpan(int start, int end, int step, std::vector<int>& frames, std::string& error);

// `frames` written back as a list parseFrameRange reads, runs of consecutive
// frames (either direction) as ranges: {1, 2, 3, 7, 9, 8} gives "1-3,7,9-8".
// `separator` goes between the parts (", " for messages).
std::string frameListText(const std::vector<int>& frames, const std::string& separator = ",");

}  // namespace hzcli
