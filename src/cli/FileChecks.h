// Checks an input file passes around OpenImageIO's readers: what kind of file
// it is, which reader may open it, whether it holds the data its header
// declares, and whether its metadata are in range. Each fails with kExitIO and
// a message naming the file.
#pragma once

#include <OpenImageIO/imageio.h>

#include <memory>
#include <string>

#include "Exit.h"

namespace hzcli {

// Whether files of a format outside the listed ones are opened (--any-format).
// The listed formats (PNG, TIFF, OpenEXR, JPEG, DPX, BMP, Radiance HDR, Targa,
// Netpbm)
// are recognised by their content, whatever their extension; the readers of
// the others are not trusted with files from anywhere.
void openAnyFormat(bool any);

// Before a file is opened: it exists, is a regular file (a FIFO or a device
// would be read more than once, or forever) and, unless openAnyFormat, holds
// one of the listed formats. `format` gets OpenImageIO's name of it (empty
// when any reader may try).
bool checkInputFile(const std::string& path, std::string& format, Failure& failure);

// Opens `path` with the reader of `format` alone (any reader when empty);
// null with the reader's reason in `why`.
std::unique_ptr<OIIO::ImageInput> openInput(const std::string& path, const std::string& format,
                                            const OIIO::ImageSpec& config, std::string& why);

// After the header is read: an uncompressed file is long enough for the image
// data it declares (the DPX reader invents the rows a truncated file lacks).
bool checkDeclaredData(const std::string& path, const std::string& format, Failure& failure);

// A file's own pixel aspect lies in --pixel-aspect's range.
bool checkPixelAspect(const std::string& path, double aspect, Failure& failure);

// The reason a reader gave for a failure, never empty.
std::string readFailure(const std::string& readerText);

}  // namespace hzcli
