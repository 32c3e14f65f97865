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

// Writes `pixels` (header.nchannels interleaved float samples a pixel, rows
// packed, covering the data window) through `sink` as an EXR described by
// `header` (float or half channels; OpenEXR takes each channel's own type,
// so for half the samples are converted where they lie); false with the
// reason in `error`.
bool writeExr(OIIO::Filesystem::IOProxy& sink, const OIIO::ImageSpec& header, float* pixels,
              std::string& error);

}  // namespace hzcli
