#include "platform/windows/directshow_windows.h"

#include <cstdio>

#include <windows.h>

#include <dshow.h>

namespace velmora::platform::directshow {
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
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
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

// A text property of the device, or nothing when the device has none.
std::string text_property(IPropertyBag& bag, const wchar_t* name, HRESULT& hr) {
  VARIANT v;
  VariantInit(&v);
  hr = bag.Read(name, &v, nullptr);
  std::string out = SUCCEEDED(hr) && v.vt == VT_BSTR ? narrow(v.bstrVal) : std::string();
  if (SUCCEEDED(hr) && v.vt != VT_BSTR) hr = E_UNEXPECTED;
  VariantClear(&v);
  return out;
}

}  // namespace

Result<std::vector<Device>> video_input_devices() {
  using R = Result<std::vector<Device>>;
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

  std::vector<Device> out;
  for (int index = 0;; ++index) {
    ComRef<IMoniker> moniker;
    hr = monikers->Next(1, moniker.put(), nullptr);
    if (hr != S_OK) break;
    ComRef<IPropertyBag> bag;
    hr = moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(bag.put()));
    if (FAILED(hr)) return R::fail(hr_text("BindToStorage", hr));
    Device d{index, text_property(*bag.p, L"FriendlyName", hr), {}};
    if (FAILED(hr)) return R::fail(hr_text("FriendlyName", hr));
    HRESULT ignored;
    d.clsid = text_property(*bag.p, L"CLSID", ignored);  // kernel-streaming cameras give none
    out.push_back(std::move(d));
  }
  if (FAILED(hr)) return R::fail(hr_text("IEnumMoniker::Next", hr));
  return R::ok(std::move(out));
}

}  // namespace velmora::platform::directshow
