// Image sequence paths: a lone "#" stands for four digits of the frame
// number; otherwise every "#" or "@" is one digit ("####" and "@@@@" four,
// "@@@" three); printf's "%0Nd" (or "%d") gives N. A path without any of them
// names one file for every frame.
#pragma once

#include <string>
#include <vector>

namespace hzcli {

struct SequencePath {
  // The path split around its frame placeholders: text[0] + frame + text[1] +
  // frame + ... + text.back(). One text and no widths for a plain path.
  std::vector<std::string> text;
  std::vector<int> widths;  // zero-padding of each placeholder (0: none)

  bool isSequence() const { return !widths.empty(); }
  // The file of frame `frame` (the path itself when it is not a sequence).
  std::string at(int frame) const;
  // The path as given, for messages.
  std::string pattern;
};

// Splits `path` into its placeholders. False (with a message) for a "%" that
// is not "%d", "%0Nd" or "%%".
bool parseSequencePath(const std::string& path, SequencePath& out, std::string& error);

// The frames of a sequence that exist on disk, sorted. Empty for a plain path
// or when nothing matches.
std::vector<int> existingFrames(const SequencePath& path);

}  // namespace hzcli
