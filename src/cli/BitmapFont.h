// A small built-in 5 x 7 bitmap font for printable ASCII, so labels need no
// font files and render the same everywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace hzcli {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kGlyphAdvance = 6;  // glyph plus one column of space

// Calls plot(x, y) for every lit pixel of `text` drawn at (x, y) (top left),
// each font pixel a scale x scale block. Characters outside ASCII 32..126
// draw as '?'.
void drawText(const std::string& text, int x, int y, int scale,
              const std::function<void(int, int)>& plot);

// Width in pixels of `text` at `scale`.
int textWidth(const std::string& text, int scale);

}  // namespace hzcli
