// The portable facilities on Windows: what is written for real (PNG decoding, the big-stack
// thread). The tray icon, notifications, the page's HTTP client and the updater have tests of
// their own.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <thread>

#include "os/thread.h"
#include "os/win32/wide.h"
#include "shell/tray_icon.h"
#include "tray_images.h"

namespace {

// 2×1: red at half opacity, then opaque blue (colour type 6, 8 bits).
constexpr std::uint8_t kHalfRedThenBlue[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0xf4, 0x22, 0x7f, 0x8a, 0x00, 0x00, 0x00, 0x11, 0x49,
    0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xf8, 0xcf, 0xc0, 0xd0, 0xc0, 0xc0, 0xf0, 0xff, 0x3f, 0x00, 0x0d, 0x7e, 0x03,
    0x7e, 0x97, 0xf1, 0x88, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
// 1×1 grey 200 (colour type 0, 8 bits).
constexpr std::uint8_t kGrey200[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3a, 0x7e, 0x9b, 0x55, 0x00,
    0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x38, 0x01, 0x00, 0x00, 0xca, 0x00, 0xc9,
    0x34, 0x42, 0x27, 0xf3, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

std::uint32_t big_endian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

TEST(WindowsPng, DecodesToStraightRgbaWhateverTheColourType) {
  const auto colour = shell::decode_png(kHalfRedThenBlue);
  ASSERT_TRUE(colour) << colour.error();
  EXPECT_EQ(colour->width, 2);
  EXPECT_EQ(colour->height, 1);
  EXPECT_EQ(colour->rgba, (std::vector<std::uint8_t>{255, 0, 0, 128, 0, 0, 255, 255})) << "premultiplied or reordered";
  const auto grey = shell::decode_png(kGrey200);
  ASSERT_TRUE(grey) << grey.error();
  EXPECT_EQ(grey->rgba, (std::vector<std::uint8_t>{200, 200, 200, 255}));
}

TEST(WindowsPng, TheTrayImagesDecodeAtTheirOwnSize) {
  for (const auto& png : {std::span<const std::uint8_t>(tarvel::tray_images::kBase),
                          std::span<const std::uint8_t>(tarvel::tray_images::kUpdate),
                          std::span<const std::uint8_t>(tarvel::tray_images::kAttention)}) {
    const auto image = shell::decode_png(png);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(static_cast<std::uint32_t>(image->width), big_endian(png.data() + 16));  // IHDR's width
    EXPECT_EQ(static_cast<std::uint32_t>(image->height), big_endian(png.data() + 20));
    EXPECT_EQ(image->rgba.size(), static_cast<size_t>(image->width) * image->height * 4);
  }
}

TEST(WindowsPng, RefusesWhatIsNoWholePng) {
  const std::vector<std::uint8_t> whole(std::begin(kHalfRedThenBlue), std::end(kHalfRedThenBlue));
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  } cases[] = {
      {{}, "not a PNG image"},
      {{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, "not a PNG image"},
      {std::vector<std::uint8_t>(whole.begin(), whole.end() - 12), "the PNG data is truncated"},  // no IEND
      {std::vector<std::uint8_t>(whole.begin(), whole.begin() + 40), "the PNG data is truncated"},
  };
  for (const auto& c : cases) {
    const auto image = shell::decode_png(c.bytes);
    ASSERT_FALSE(image) << c.error;
    EXPECT_EQ(image.error(), c.error);
  }
}

TEST(WindowsThreads, TheConfigurationThreadGetsTheStackItAsksFor) {
  // Far beyond the 1 MiB a Windows thread gets by default: only the asked-for stack holds it.
  bool ran = false;
  ASSERT_TRUE(tarvel::os::run_with_stack(8u << 20, [&ran] {
    volatile char deep[6u << 20];
    deep[0] = 1;
    deep[sizeof deep - 1] = 2;
    ran = deep[0] + deep[sizeof deep - 1] == 3;
  }));
  EXPECT_TRUE(ran);
}

TEST(WindowsThreads, ANamedThreadShowsItsName) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (!get) GTEST_SKIP() << "this system has no thread descriptions (before Windows 10 1607)";
  std::wstring name;
  std::thread([&] {
    tarvel::os::name_this_thread("runner-reader");
    PWSTR text = nullptr;
    if (SUCCEEDED(get(GetCurrentThread(), &text)) && text) name = text;
    LocalFree(text);
  }).join();
  EXPECT_EQ(name, L"runner-reader");
}

}  // namespace
