// EXR files written by OpenEXR itself, every line in one call on its own
// threads: OpenImageIO's writer hands OpenEXR a few hundred lines at a time
// and waits for each, and took about half again as much CPU for a 4K frame.
// The file's header is the one OpenImageIO writes for the same ImageSpec (its
// translation of the metadata), so the two writers make the same files.
#pragma once

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <string>

namespace hzcli {

// OpenEXR's pool: `threads` workers for the lines of one file.
void useExrThreads(int threads);

// Writes `pixels` (a pixel after another, rows packed, covering the data
// window) through `sink` as an EXR described by `header`. Without
// header.channelformats the samples are floats, header.nchannels a pixel, and
// for a half file they are converted where they lie (OpenEXR takes each
// channel's own type); with them, each channel's sample is in its own type.
// The parts of the EXR `otherParts` beyond its first follow unchanged (none
// when empty). False with the reason in `error`.
bool writeExr(OIIO::Filesystem::IOProxy& sink, const OIIO::ImageSpec& header, void* pixels,
              const std::string& otherParts, std::string& error);

// Writes the EXR `source` through `sink` with its pixels as they are coded
// there, every part: the first part's header is the one for `header` (its
// metadata) with the source's channels, compression and layout.
bool copyExr(OIIO::Filesystem::IOProxy& sink, const OIIO::ImageSpec& header,
             const std::string& source, std::string& error);

}  // namespace hzcli
