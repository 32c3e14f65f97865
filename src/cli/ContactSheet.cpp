/*
 * Lays images out in a grid of equal cells and paints them, with their captions, into one opaque
 * picture. A first pass over the tiles finds the widest and tallest image and the tallest caption,
 * which fix the cell and sheet size before a pixel is drawn. A second pass blends the images over
 * a checkerboard and writes the captions. Both passes wrap the settings text at the same width and
 * scale, so the measured height fits what is drawn.
 */
#include "ContactSheet.h"

#include <algorithm>
#include <cmath>

#include "BitmapFont.h"

namespace hzcli {

namespace {

constexpr int kMargin = 16;
constexpr int kGap = 16;
constexpr int kTitleScale = 2;
constexpr int kTextScale = 1;
constexpr int kLineGap = 4;
constexpr int kChecker = 8;

// Breaks `text` into lines of at most `width` pixels at `scale`, at spaces.
std::vector<std::string> wrap(const std::string& text, int width, int scale) {
  std::vector<std::string> lines;
  std::string line, word;
  // Repeated spaces collapse, since an empty word is ignored. A word wider than `width` is not
  // split: it gets a line of its own and overhangs.
  auto flush = [&] {
    if (word.empty()) return;
    const std::string candidate = line.empty() ? word : line + " " + word;
    if (!line.empty() && textWidth(candidate, scale) > width) {
      lines.push_back(line);
      line = word;
    } else {
      line = candidate;
    }
    word.clear();
  };
  for (char c : text) {
    if (c == ' ')
      flush();
    else
      word += c;
  }
  flush();
  if (!line.empty()) lines.push_back(line);
  return lines;
}

uint8_t toByte(float v) {
  // Written as a negation so that NaN also gives 0; with the next test it keeps the cast in range.
  // 0.5 becomes 128.
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return static_cast<uint8_t>(std::floor(v * 255.0f + 0.5f));
}

}  // namespace

Image contactSheet(const std::vector<SheetTile>& tiles, int columns) {
  int tileW = 1, tileH = 1;
  for (const SheetTile& t : tiles) {
    tileW = std::max(tileW, t.image.width);
    tileH = std::max(tileH, t.image.height);
  }
  const int titleH = kGlyphHeight * kTitleScale;
  const int textH = kGlyphHeight * kTextScale;
  int labelH = 0;
  for (const SheetTile& t : tiles) {
    const int n = static_cast<int>(wrap(t.settings, tileW, kTextScale).size());
    // Must match the steps of `ty` in the drawing loop below.
    labelH = std::max(labelH, kLineGap + titleH + n * (textH + kLineGap));
  }
  // At least one column even without tiles, as the count is a divisor below. Ten tiles in 3
  // columns make 4 rows.
  columns = std::max(1, std::min<int>(columns, static_cast<int>(tiles.size())));
  const int rows = (static_cast<int>(tiles.size()) + columns - 1) / columns;
  const int cellH = tileH + labelH;
  const int width = 2 * kMargin + columns * tileW + (columns - 1) * kGap;
  const int height = 2 * kMargin + rows * cellH + std::max(0, rows - 1) * kGap;
  Image sheet = Image::make(width, height, 8);
  uint8_t* px = sheet.bytes.data();
  auto put = [&](int x, int y, float r, float g, float b) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    uint8_t* p = px + (static_cast<size_t>(y) * width + x) * 4;
    p[0] = toByte(r);
    p[1] = toByte(g);
    p[2] = toByte(b);
    p[3] = 255;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) put(x, y, 0.11f, 0.11f, 0.12f);
  }
  for (size_t i = 0; i < tiles.size(); ++i) {
    const SheetTile& t = tiles[i];
    const int x0 = kMargin + static_cast<int>(i % columns) * (tileW + kGap);
    const int y0 = kMargin + static_cast<int>(i / columns) * (cellH + kGap);
    // The result over a checkerboard, centred in its cell.
    const int ox = x0 + (tileW - t.image.width) / 2;
    const int oy = y0 + (tileH - t.image.height) / 2;
    for (int y = 0; y < t.image.height; ++y) {
      for (int x = 0; x < t.image.width; ++x) {
        const float bg = ((x / kChecker + y / kChecker) % 2) ? 0.42f : 0.58f;
        const float a = std::clamp(t.image.at(x, y, 3), 0.0f, 1.0f);
        float c[3];
        for (int k = 0; k < 3; ++k) {
          const float v = t.image.at(x, y, k);
          // Infinity times a zero alpha would be NaN, so non-finite colour counts as 0. White at
          // alpha 0.5 over 0.42 gives 0.71.
          c[k] = (std::isfinite(v) ? v : 0.0f) * a + bg * (1.0f - a);
        }
        put(ox + x, oy + y, c[0], c[1], c[2]);
      }
    }
    int ty = y0 + tileH + kLineGap;
    drawText(t.title, x0, ty, kTitleScale, [&](int x, int y) { put(x, y, 0.95f, 0.95f, 0.95f); });
    ty += titleH + kLineGap;
    for (const std::string& line : wrap(t.settings, tileW, kTextScale)) {
      drawText(line, x0, ty, kTextScale, [&](int x, int y) { put(x, y, 0.7f, 0.72f, 0.75f); });
      ty += textH + kLineGap;
    }
  }
  return sheet;
}

}  // namespace hzcli
