// The camera list on Windows: DirectShow's video input devices, numbered in
// the order the webcam capture's DirectShow back end numbers them. Built only
// for Windows.

#include "platform/camera_list.h"

#include <cstdio>
#include <string>

#include <windows.h>

#include <dshow.h>

namespace velmora::platform {
namespace {

// Releases a COM interface when it goes out of scope.
template <class T>
struct ComRef {
  T* p = nullptr;
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  T** put() { return &p; }
};

// COM for this thread, for as long as the listing runs. A thread already in
// another apartment keeps it: COM works there as well.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT hr_;
};

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::string hr_text(const char* step, HRESULT hr) {
  char text[64];
  std::snprintf(text, sizeof text, "%s: HRESULT 0x%08lX", step, static_cast<unsigned long>(hr));
  return text;
}

}  // namespace

Result<std::vector<VideoInput>> video_inputs() {
  using R = Result<std::vector<VideoInput>>;
  ComScope com;
  if (!com.usable()) return R::fail("COM indisponível");

  ComRef<ICreateDevEnum> devices;
  HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                reinterpret_cast<void**>(devices.put()));
  if (FAILED(hr)) return R::fail(hr_text("SystemDeviceEnum", hr));

  ComRef<IEnumMoniker> monikers;
  hr = devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.put(), 0);
  // S_FALSE: the category is empty, which is no failure.
  if (hr == S_FALSE) return R::ok({});
  if (FAILED(hr)) return R::fail(hr_text("CreateClassEnumerator", hr));

  std::vector<VideoInput> out;
  for (int index = 0;; ++index) {
    ComRef<IMoniker> moniker;
    hr = monikers->Next(1, moniker.put(), nullptr);
    if (hr != S_OK) break;
    ComRef<IPropertyBag> bag;
    hr = moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(bag.put()));
    if (FAILED(hr)) return R::fail(hr_text("BindToStorage", hr));
    VARIANT name;
    VariantInit(&name);
    hr = bag->Read(L"FriendlyName", &name, nullptr);
    if (FAILED(hr) || name.vt != VT_BSTR) {
      VariantClear(&name);
      return R::fail(hr_text("FriendlyName", FAILED(hr) ? hr : E_UNEXPECTED));
    }
    out.push_back(VideoInput{index, narrow(name.bstrVal)});
    VariantClear(&name);
  }
  if (FAILED(hr)) return R::fail(hr_text("IEnumMoniker::Next", hr));
  return R::ok(std::move(out));
}

}  // namespace velmora::platform
