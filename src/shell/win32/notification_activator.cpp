#include "shell/win32/notification_activator.h"

#include <objbase.h>

#include <new>

#include <fmt/format.h>

#include "os/win32/wide.h"
#include "shell/win32/com.h"
#include "shell/win32/sdk/toast_abi.h"

namespace shell::win32 {
namespace {

using tarvel::os::win32::narrow;
using tarvel::os::win32::widen;

using Shared = std::shared_ptr<const NotificationActivator::Activated>;

class Callback final : public Unknown<abi::INotificationActivationCallback, true> {
 public:
  explicit Callback(Shared activated) : activated_(std::move(activated)) {}
  HRESULT STDMETHODCALLTYPE Activate(LPCWSTR, LPCWSTR arguments, const abi::NOTIFICATION_USER_INPUT_DATA* data,
                                     ULONG count) override {
    try {
      NotificationData inputs;
      for (ULONG i = 0; data && i < count; ++i) {
        if (data[i].Key) inputs[narrow(data[i].Key)] = data[i].Value ? narrow(data[i].Value) : std::string();
      }
      (*activated_)(arguments ? narrow(arguments) : std::string(), std::move(inputs));
    } catch (...) {
      return E_FAIL;
    }
    return S_OK;
  }

 private:
  Shared activated_;
};

class Factory final : public Unknown<IClassFactory, true> {
 public:
  explicit Factory(Shared activated) : activated_(std::move(activated)) {}
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* callback = new (std::nothrow) Callback(activated_);
    if (!callback) return E_OUTOFMEMORY;
    const HRESULT hr = callback->QueryInterface(riid, object);
    callback->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  Shared activated_;
};

}  // namespace

std::expected<std::unique_ptr<NotificationActivator>, std::string> NotificationActivator::register_class(
    const std::string& clsid, Activated activated) {
  CLSID id{};
  if (FAILED(CLSIDFromString(widen(clsid).c_str(), &id))) return std::unexpected("malformed class id " + clsid);
  std::unique_ptr<NotificationActivator> out(new NotificationActivator());
  auto* factory = new Factory(std::make_shared<const Activated>(std::move(activated)));
  out->factory_ = factory;
  const HRESULT hr = CoRegisterClassObject(id, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &out->cookie_);
  if (FAILED(hr)) {
    return std::unexpected(fmt::format("CoRegisterClassObject (0x{:08x})", static_cast<unsigned long>(hr)));
  }
  return out;
}

NotificationActivator::~NotificationActivator() {
  if (cookie_) CoRevokeClassObject(cookie_);
  if (factory_) factory_->Release();
}

}  // namespace shell::win32
