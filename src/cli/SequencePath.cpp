/*
 * Splits a numbered path into literal texts and placeholder widths, rebuilds the file name of a
 * given frame from them, and finds which frames exist on disk. The parser fills the SequencePath
 * that the other functions read, keeping one more text than widths. The disk search reads a number
 * out of a candidate name and formats it back through the same path, so finding and writing files
 * follow one rule.
 */
#include "SequencePath.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace hzcli {

namespace {

std::string formatFrame(int frame, int width) {
  char buf[32];
  // The width is a minimum: 7 at width 4 gives "0007", 12345 keeps its five digits, and width 0
  // adds no padding.
  std::snprintf(buf, sizeof buf, "%0*d", width, frame);
  return buf;
}

}  // namespace

std::string SequencePath::at(int frame) const {
  // A default-constructed path has no text, hence the guard on text[0].
  std::string out = text.empty() ? std::string() : text[0];
  for (size_t i = 0; i < widths.size(); ++i) {
    out += formatFrame(frame, widths[i]);
    out += text[i + 1];
  }
  return out;
}

bool parseSequencePath(const std::string& path, SequencePath& out, std::string& error) {
  out = SequencePath{};
  out.pattern = path;
  out.text.emplace_back();
  size_t i = 0;
  while (i < path.size()) {
    const char c = path[i];
    if (c == '#' || c == '@') {
      // A lone "#" is four digits; otherwise each "#" or "@" is one digit, so
      // "####" and "@@@@" both mean four.
      const size_t start = i;
      while (i < path.size() && (path[i] == '#' || path[i] == '@')) ++i;
      const int width = (i - start == 1 && path[start] == '#') ? 4 : static_cast<int>(i - start);
      out.widths.push_back(width);
      // Opens the text after the placeholder, even if it stays empty: "a.####.exr" becomes "a."
      // and ".exr" with width 4.
      out.text.emplace_back();
      continue;
    }
    if (c == '%') {
      if (i + 1 < path.size() && path[i + 1] == '%') {
        out.text.back() += '%';
        i += 2;
        continue;
      }
      size_t j = i + 1;
      int width = 0;
      if (j < path.size() && path[j] == '0') {
        ++j;
        const char* first = path.data() + j;
        auto [ptr, ec] = std::from_chars(first, path.data() + path.size(), width);
        // "%04d" reads 4 here, while "%0d" has no digits left after the zero and is refused.
        if (ec != std::errc() || width > 32) {
          error = "bad frame placeholder in \"" + path + "\" (use %d or %0Nd)";
          return false;
        }
        j += static_cast<size_t>(ptr - first);
      }
      if (j >= path.size() || path[j] != 'd') {
        error = "bad frame placeholder in \"" + path + "\" (use %d or %0Nd)";
        return false;
      }
      out.widths.push_back(width);
      out.text.emplace_back();
      i = j + 1;
      continue;
    }
    out.text.back() += c;
    ++i;
  }
  return true;
}

std::vector<int> existingFrames(const SequencePath& path) {
  std::vector<int> frames;
  if (!path.isSequence()) return frames;
  // The placeholders must lie in the file name: folders are not numbered.
  const std::string& head = path.text.front();
  const size_t slash = head.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : head.substr(0, slash + 1);
  for (size_t i = 1; i < path.text.size(); ++i) {
    if (path.text[i].find('/') != std::string::npos) return frames;
  }
  const std::string prefix = slash == std::string::npos ? head : head.substr(slash + 1);
  std::error_code ec;
  // With the error code, a folder that cannot be opened yields no entries instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const char* first = name.data() + prefix.size();
    int frame = 0;
    // Parsing stops at the first non-digit, so "img.0007.exr" after the prefix "img." gives 7; the
    // rest of the name is checked below.
    auto [ptr, perr] = std::from_chars(first, name.data() + name.size(), frame);
    if (perr != std::errc() || ptr == first) continue;
    // Only names this pattern would write: "7" is not frame 7 of "####".
    const std::string expect = path.at(frame);
    const size_t es = expect.find_last_of('/');
    if (expect.compare(es == std::string::npos ? 0 : es + 1, std::string::npos, name) != 0)
      continue;
    frames.push_back(frame);
  }
  std::sort(frames.begin(), frames.end());
  return frames;
}

}  // namespace hzcli
