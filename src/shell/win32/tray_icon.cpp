// The tray icon on Windows: not written yet (Shell_NotifyIconW is to come). As on Linux without a
// session bus, the icon is made but shows nowhere, and that is logged once; it keeps the
// appearance it is given, so what the application set can still be asked.
#include <mutex>

#include "shell/log.h"
#include "shell/tray_icon.h"

namespace shell {

struct TrayIcon::Impl {
  TrayIconOptions options;
  const std::string bus_name;  // no system tray holds it
  mutable std::mutex lock;
  std::string tooltip;
  Image image;
};

std::expected<std::shared_ptr<TrayIcon>, std::string> TrayIcon::create(TrayIconOptions options) {
  static std::once_flag told;
  std::call_once(told, [] { log::warn("shell::tray", "the tray icon is not available on Windows yet: it shows nowhere"); });
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->tooltip = impl->options.tooltip;
  impl->image = impl->options.image;
  return std::shared_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::~TrayIcon() = default;

const std::string& TrayIcon::id() const { return impl_->options.id; }
const std::string& TrayIcon::bus_name() const { return impl_->bus_name; }

std::string TrayIcon::tooltip() const {
  std::lock_guard guard(impl_->lock);
  return impl_->tooltip;
}

Image TrayIcon::image() const {
  std::lock_guard guard(impl_->lock);
  return impl_->image;
}

void TrayIcon::set_appearance(std::optional<Image> image, std::string tooltip) {
  std::lock_guard guard(impl_->lock);  // one step, as the contract asks: image and text together
  if (image) impl_->image = std::move(*image);
  impl_->tooltip = std::move(tooltip);
}

}  // namespace shell
