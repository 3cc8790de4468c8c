#include "shell/win32/tray_image.h"

#include <cstring>

namespace shell::win32 {

std::expected<HICON, std::string> icon_from_image(const Image& image) {
  if (image.width <= 0 || image.height <= 0 || image.width > 256 || image.height > 256 ||
      image.rgba.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4) {
    return std::unexpected(std::string("a tray image is 1 to 256 pixels a side, in RGBA"));
  }
  // A 32-bit top-down DIB in BGRA with straight alpha is what an icon's colour bitmap holds; the
  // mask is then ignored but must exist.
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  header.bV5Height = -image.height;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!colour || !bits) return std::unexpected(std::string("the tray image's bitmap could not be made"));
  auto* out = static_cast<unsigned char*>(bits);
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i];
    out[i + 3] = image.rgba[i + 3];
  }
  HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  HICON icon = mask ? CreateIconIndirect(&info) : nullptr;
  DeleteObject(colour);
  if (mask) DeleteObject(mask);
  if (!icon) return std::unexpected(std::string("the tray icon could not be made from its image"));
  return icon;
}

}  // namespace shell::win32
