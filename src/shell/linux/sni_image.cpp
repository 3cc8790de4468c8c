#include "shell/linux/sni_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

#include "shell/png_frame.h"

namespace shell {
namespace {

std::string take_message(GError*& error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  g_clear_error(&error);
  return text;
}

}  // namespace

std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  if (auto framed = check_png_frame(bytes); !framed) return std::unexpected(framed.error());
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) return std::unexpected(take_message(error, "no PNG decoder"));
  const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // Closing is needed either way; its error only matters when the data went in.
  GError* close_error = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader, &close_error);
  if (!written || !closed) {
    std::string message = take_message(written ? close_error : error, "the image does not decode");
    g_clear_error(&error);
    g_clear_error(&close_error);
    g_object_unref(loader);
    return std::unexpected(message);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
    g_object_unref(loader);
    return std::unexpected(std::string("the image does not decode to 8-bit RGB"));
  }
  GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);  // a copy, RGBA either way
  g_object_unref(loader);
  if (!with_alpha) return std::unexpected(std::string("out of memory decoding the image"));

  Image image;
  image.width = gdk_pixbuf_get_width(with_alpha);
  image.height = gdk_pixbuf_get_height(with_alpha);
  const int stride = gdk_pixbuf_get_rowstride(with_alpha);
  const guint8* pixels = gdk_pixbuf_read_pixels(with_alpha);
  const size_t row = static_cast<size_t>(image.width) * 4;
  image.rgba.resize(row * static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    std::copy_n(pixels + static_cast<size_t>(y) * stride, row, image.rgba.begin() + static_cast<ptrdiff_t>(row * y));
  }
  g_object_unref(with_alpha);
  return image;
}

std::vector<std::uint8_t> to_argb32(const Image& image) {
  std::vector<std::uint8_t> out(image.rgba.size());
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 3];
    out[i + 1] = image.rgba[i];
    out[i + 2] = image.rgba[i + 1];
    out[i + 3] = image.rgba[i + 2];
  }
  return out;
}

}  // namespace shell
