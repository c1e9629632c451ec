/*
 * Owns a dlopen handle: open loads the library, symbol looks up addresses in it, and destruction
 * or move assignment closes it. A null handle marks an object that was moved from.
 */
#include "base/shared_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace base {
namespace {

std::string dlerrorText() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::string& name) {
  // RTLD_NOW makes unresolved functions fail here, where the error can be reported, not at a later
  // call. RTLD_LOCAL keeps the library's symbols out of later look-ups by other libraries.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail("cannot load " + name + ": " + dlerrorText());
  return SharedLibrary(handle, name);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), name_(std::move(other.name_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  // Without this test, assigning an object to itself would close the library and keep the dead
  // handle.
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

Result<void*> SharedLibrary::symbol(const char* symbol) const {
  // dlsym(nullptr) would search the whole process instead.
  if (handle_ == nullptr) return fail("cannot find " + std::string(symbol) + ": the library was moved from");
  // A symbol's value may itself be null, so only dlerror tells a failed look-up apart.
  ::dlerror();
  void* address = ::dlsym(handle_, symbol);
  if (const char* error = ::dlerror(); error != nullptr)
    return fail("cannot find " + std::string(symbol) + " in " + name_ + ": " + error);
  return address;
}

}  // namespace base
