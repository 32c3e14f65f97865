// The demo's contact sheet: every result side by side over a checkerboard
// (so alpha shows), each labelled with its blur type and settings.
#pragma once

#include <string>
#include <vector>

#include "ImageIO.h"

namespace hzcli {

struct SheetTile {
  std::string title;     // e.g. "Gaussian Blur"
  std::string settings;  // e.g. "Blurriness 12"
  Image image;           // any depth; straight colour
};

// An opaque 8-bit image holding the tiles in rows of `columns`, each tile at
// the size of the largest image, its label beneath it (wrapped to the tile).
Image contactSheet(const std::vector<SheetTile>& tiles, int columns);

}  // namespace hzcli
