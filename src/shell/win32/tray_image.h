#pragma once
// A tray image as a Windows icon.
#include <windows.h>

#include <expected>
#include <string>

#include "shell/tray_icon.h"

namespace shell::win32 {

// An icon of the image's size with its alpha channel; the caller destroys it (DestroyIcon).
std::expected<HICON, std::string> icon_from_image(const Image& image);

}  // namespace shell::win32
