#pragma once
// Small COM helpers for the WebView2 host and the notifications: an owning interface pointer,
// objects' reference counting, handler objects made from a function, and strings the web view
// hands out.
#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "WebView2.h"

namespace shell::win32 {

// The IID of each interface asked for or implemented: WebView2's by name, the ones declared here
// (sdk/toast_abi.h) as their `iid` member.
template <typename I>
const IID& iid_of() {
  return I::iid;
}
#define SHELL_IID_OF(I) \
  template <>           \
  inline const IID& iid_of<I>() { return IID_##I; }
SHELL_IID_OF(ICoreWebView2)
SHELL_IID_OF(ICoreWebView2_4)
SHELL_IID_OF(ICoreWebView2Settings3)
SHELL_IID_OF(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler)
SHELL_IID_OF(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler)
SHELL_IID_OF(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler)
SHELL_IID_OF(ICoreWebView2ExecuteScriptCompletedHandler)
SHELL_IID_OF(ICoreWebView2WebMessageReceivedEventHandler)
SHELL_IID_OF(ICoreWebView2NavigationStartingEventHandler)
SHELL_IID_OF(ICoreWebView2NavigationCompletedEventHandler)
SHELL_IID_OF(ICoreWebView2NewWindowRequestedEventHandler)
SHELL_IID_OF(ICoreWebView2PermissionRequestedEventHandler)
SHELL_IID_OF(ICoreWebView2WebResourceRequestedEventHandler)
SHELL_IID_OF(ICoreWebView2ProcessFailedEventHandler)
SHELL_IID_OF(ICoreWebView2DownloadStartingEventHandler)
SHELL_IID_OF(IClassFactory)
#undef SHELL_IID_OF

// Owns one reference.
template <typename I>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference to `p`.
  static ComPtr share(I* p) {
    ComPtr c;
    c.p_ = p;
    if (p) p->AddRef();
    return c;
  }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() {
    if (p_) p_->Release();
  }
  I* get() const { return p_; }
  I* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases what it holds and hands out its slot.
  I** put() {
    *this = nullptr;
    return &p_;
  }
  // The same object as interface `J`; empty when it has none.
  template <typename J>
  ComPtr<J> as() const {
    ComPtr<J> out;
    if (p_) p_->QueryInterface(iid_of<J>(), reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  I* p_ = nullptr;
};

// Reference counting and QueryInterface for an object of one interface (besides IUnknown and,
// when `agile`, IAgileObject: an object Windows may call on any of its threads). Made with one
// reference, deleted at the last Release.
template <typename Interface, bool agile = false>
class Unknown : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_of<Interface>()) ||
        (agile && IsEqualIID(riid, IID_IAgileObject))) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Unknown() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// A handler object whose Invoke runs `fn`. An exception never crosses back into the web view: it
// is caught and the call answers E_FAIL.
template <typename Interface, typename... Args>
class Handler final : public Unknown<Interface> {
 public:
  using Fn = std::function<HRESULT(Args...)>;
  // A new handler with one reference, which the caller passes on (or releases).
  static ComPtr<Interface> make(Fn fn) {
    ComPtr<Interface> out;
    *out.put() = new Handler(std::move(fn));
    return out;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return fn_(args...);
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  explicit Handler(Fn fn) : fn_(std::move(fn)) {}
  Fn fn_;
};

// A string the web view allocated for us (CoTaskMemAlloc), as UTF-8; empty for none.
std::string take_string(LPWSTR text);

}  // namespace shell::win32
