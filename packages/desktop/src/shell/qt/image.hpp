#pragma once
// The shell's RGBA images as Qt images.

#include <QImage>

#include "shell/shell.hpp"

namespace shell {

// A deep copy: the QImage does not point into `image`'s pixels.
inline QImage to_qimage(const RgbaImage &image) {
  return QImage(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888)
      .copy();
}

}  // namespace shell
