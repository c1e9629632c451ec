#pragma once
// A shared library opened at run time with dlopen(3), for dependencies that only some runs use.

#include <string>
#include <type_traits>
#include <utility>

#include "base/error.hpp"

namespace base {

class SharedLibrary {
 public:
  // Opens the library by file name (a soname such as "libz.so.1" is searched for as the dynamic
  // linker would) with RTLD_NOW | RTLD_LOCAL: every symbol is bound now, none leaks into the
  // process's global scope. Fails with "cannot load <name>: <dlerror's text>".
  static Result<SharedLibrary> open(const std::string& name);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();  // dlclose(3)

  const std::string& name() const noexcept { return name_; }

  // The address of a symbol; fails with "cannot find <symbol> in <name>: <dlerror's text>".
  Result<void*> symbol(const char* symbol) const;

  // Sets function to the named symbol, typed as the library's header declares it, so that every
  // call through it is checked by the compiler as a direct call would be.
  template <class F>
  Result<void> resolve(F*& function, const char* symbol) const {
    static_assert(std::is_function_v<F>, "resolve takes a pointer to function");
    auto address = this->symbol(symbol);
    if (!address) return std::unexpected(address.error());
    // POSIX guarantees that a function's dlsym address converts back to a callable pointer.
    function = reinterpret_cast<F*>(*address);
    return {};
  }

 private:
  SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}

  void* handle_;
  std::string name_;
};

// Opens the library and resolves every function of Functions, a struct whose first member is the
// SharedLibrary and whose forEachFunction(visit) calls visit(member, "symbol") for each of the
// others. Fails with open's or resolve's message for the first that fails.
template <class Functions>
Result<Functions> openFunctions(const std::string& name) {
  auto library = SharedLibrary::open(name);
  if (!library) return std::unexpected(library.error());
  Functions functions{std::move(*library)};
  Result<void> found;
  functions.forEachFunction([&](auto& function, const char* symbol) {
    if (found) found = functions.library.resolve(function, symbol);
  });
  if (!found) return std::unexpected(found.error());
  return functions;
}

}  // namespace base
