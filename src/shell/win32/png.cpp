// PNG decoding on Windows with the Windows Imaging Component, into straight RGBA.
#include <windows.h>
#include <wincodec.h>

#include "os/win32/wide.h"
#include "shell/png_frame.h"
#include "shell/tray_icon.h"

namespace shell {
namespace {

template <typename T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

std::string failure(const char* what, HRESULT hr) {
  return std::string(what) + ": " + tarvel::os::win32::system_error_text(static_cast<unsigned long>(hr));
}

// COM for this thread, for as long as the decoding takes; a thread that already has it (in
// whatever apartment) keeps it as it was.
struct ComScope {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
  bool usable() const { return SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE; }
};

}  // namespace

std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  if (auto framed = check_png_frame(bytes); !framed) return std::unexpected(framed.error());
  ComScope com;
  if (!com.usable()) return std::unexpected(failure("no PNG decoder", com.hr));
  Released<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.out()));
  if (FAILED(hr)) return std::unexpected(failure("no PNG decoder", hr));
  Released<IWICStream> stream;
  hr = factory->CreateStream(stream.out());
  if (SUCCEEDED(hr)) {
    hr = stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  }
  if (FAILED(hr)) return std::unexpected(failure("the image does not decode", hr));
  Released<IWICBitmapDecoder> decoder;
  hr = factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, decoder.out());
  if (SUCCEEDED(hr)) hr = decoder->Initialize(stream.p, WICDecodeMetadataCacheOnDemand);
  Released<IWICBitmapFrameDecode> frame;
  if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, frame.out());
  // Whatever the file's colour type, converted to 8-bit RGBA that is not premultiplied.
  Released<IWICFormatConverter> converter;
  if (SUCCEEDED(hr)) hr = factory->CreateFormatConverter(converter.out());
  if (SUCCEEDED(hr)) {
    hr = converter->Initialize(frame.p, GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0.0,
                               WICBitmapPaletteTypeCustom);
  }
  UINT width = 0, height = 0;
  if (SUCCEEDED(hr)) hr = converter->GetSize(&width, &height);
  if (FAILED(hr)) return std::unexpected(failure("the image does not decode", hr));
  Image image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.rgba.resize(static_cast<size_t>(width) * height * 4);
  hr = converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(image.rgba.size()), image.rgba.data());
  if (FAILED(hr)) return std::unexpected(failure("the image does not decode", hr));
  return image;
}

}  // namespace shell
