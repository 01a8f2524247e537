// COM objects written by hand (MinGW-w64 has no WRL), for the kit's WebView2 code and the test
// double that stands in for WebView2: a reference-counted object base, an owning interface
// pointer, and callback objects made from functions. Every COM method here is noexcept: an
// exception never crosses into the caller's code. Internal to kit/windows and its tests.
#pragma once

#include <windows.h>

#include <unknwn.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <new>
#include <utility>

namespace kit::win32 {

// Runs f and turns any exception into an HRESULT, for the bodies of COM methods.
template <class F>
HRESULT guarded(F&& f) noexcept {
  try {
    return std::forward<F>(f)();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// A COM object implementing Interface (one chain of single inheritance, so every interface of
// the chain is the same pointer); QueryInterface answers IUnknown and the listed IIDs only.
// Objects start with one reference, which the creator owns (see make below).
template <class Interface, const IID*... Iids>
class ComObject : public Interface {
 public:
  ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || (IsEqualIID(iid, *Iids) || ...)) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() noexcept override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> references_{1};
};

// Owns one reference to a COM object.
template <class T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  // Takes a reference of its own (the caller keeps its reference).
  explicit ComPtr(T* pointer) noexcept : pointer_(pointer) {
    if (pointer_ != nullptr) pointer_->AddRef();
  }
  ComPtr(const ComPtr& other) noexcept : ComPtr(other.pointer_) {}
  ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // Takes over a reference the caller owns (a new object, an out parameter).
  static ComPtr adopt(T* pointer) noexcept {
    ComPtr result;
    result.pointer_ = pointer;
    return result;
  }

  void reset() noexcept {
    if (auto* old = std::exchange(pointer_, nullptr)) old->Release();
  }
  // For out parameters: releases what is held and gives the slot.
  T** put() noexcept {
    reset();
    return &pointer_;
  }
  T* get() const noexcept { return pointer_; }
  T* operator->() const noexcept { return pointer_; }
  explicit operator bool() const noexcept { return pointer_ != nullptr; }

  // QueryInterface for another interface; empty if the object does not have it.
  template <class U>
  ComPtr<U> as(REFIID iid) const noexcept {
    ComPtr<U> result;
    if (pointer_ != nullptr) {
      pointer_->QueryInterface(iid, reinterpret_cast<void**>(result.put()));
    }
    return result;
  }

 private:
  T* pointer_ = nullptr;
};

// A new object of T, owned by the returned pointer.
template <class T, class... Args>
ComPtr<T> make(Args&&... args) {
  return ComPtr<T>::adopt(new T(std::forward<Args>(args)...));
}

// A callback interface (one Invoke method, like every WebView2 handler) backed by a function;
// the parameter types come from the interface's own Invoke.
template <class Interface, const IID* Iid, class Method = decltype(&Interface::Invoke)>
class Callback;

template <class Interface, const IID* Iid, class... Args>
class Callback<Interface, Iid, HRESULT (Interface::*)(Args...)> final
    : public ComObject<Interface, Iid> {
 public:
  explicit Callback(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) noexcept override {
    return guarded([&] { return function_(args...); });
  }

 private:
  std::function<HRESULT(Args...)> function_;
};

// A callback object for Interface whose IID is Iid, owned by the returned pointer.
template <class Interface, const IID* Iid, class F>
ComPtr<Interface> make_callback(F&& function) {
  return ComPtr<Interface>::adopt(new Callback<Interface, Iid>(std::forward<F>(function)));
}

}  // namespace kit::win32
