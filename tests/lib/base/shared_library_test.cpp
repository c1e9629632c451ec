/*
 * Exercises base::SharedLibrary and base::openFunctions on the real zlib: opening, symbol lookup,
 * moving, unloading and error text. The tests open the library for themselves, and a separate
 * probe asks the dynamic loader whether it is mapped. The unloading test needs a process in which
 * nobody else holds zlib, so a handle kept past its own test would break it.
 */
#include "base/shared_library.hpp"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <utility>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// zlib is on every system this builds on, and nothing in this test links it.
constexpr const char* kZlib = "libz.so.1";

bool loaded(const char* name) {
  // RTLD_NOLOAD gives a handle only if the library is already mapped. Success still raises its
  // reference count, so without the dlclose the probe itself would keep zlib loaded.
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

TEST(SharedLibrary, ResolvesFunctionsTypedAsDeclared) {
  auto zlib = base::SharedLibrary::open(kZlib);
  ASSERT_TRUE(zlib) << zlib.error().message;
  EXPECT_EQ(zlib->name(), kZlib);
  // decltype doesn't evaluate its operand, so the header's type is used without a link-time
  // reference to zlib.
  decltype(&::zlibVersion) version = nullptr;
  ASSERT_TRUE(zlib->resolve(version, "zlibVersion"));
  ASSERT_NE(version, nullptr);
  // Only the major version is compared, as the installed library may be another release than the
  // header.
  EXPECT_EQ(version()[0], ZLIB_VERSION[0]);
}

TEST(SharedLibrary, IsMappedWhileOpenAndUnloadedWhenDestroyed) {
  ASSERT_FALSE(loaded(kZlib));
  {
    auto zlib = base::SharedLibrary::open(kZlib);
    ASSERT_TRUE(zlib) << zlib.error().message;
    EXPECT_TRUE(loaded(kZlib));
  }
  EXPECT_FALSE(loaded(kZlib));
}

TEST(SharedLibrary, MissingLibraryFailsWithTheLoadersReason) {
  auto missing = base::SharedLibrary::open("libtarvo-missing.so.0");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, StartsWith("cannot load libtarvo-missing.so.0: "));
  EXPECT_THAT(missing.error().message, HasSubstr("No such file or directory"));
}

TEST(SharedLibrary, MissingSymbolFailsAndLeavesTheTargetAlone) {
  auto zlib = base::SharedLibrary::open(kZlib);
  ASSERT_TRUE(zlib) << zlib.error().message;
  decltype(&::zlibVersion) version = nullptr;
  auto found = zlib->resolve(version, "tarvo_missing_symbol");
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error().message, StartsWith("cannot find tarvo_missing_symbol in libz.so.1: "));
  EXPECT_THAT(found.error().message, HasSubstr("undefined symbol"));
  EXPECT_EQ(version, nullptr);
}

TEST(SharedLibrary, MovingHandsOverTheHandle) {
  auto opened = base::SharedLibrary::open(kZlib);
  ASSERT_TRUE(opened) << opened.error().message;
  // The expected still holds its SharedLibrary after this, only an emptied one, so it can be asked
  // again below.
  base::SharedLibrary zlib = std::move(*opened);
  EXPECT_TRUE(zlib.symbol("zlibVersion"));
  // The moved-from object must not fall back to searching the whole process.
  EXPECT_FALSE(opened->symbol("strlen"));  // NOLINT(bugprone-use-after-move)
  auto other = base::SharedLibrary::open(kZlib);
  ASSERT_TRUE(other) << other.error().message;
  // The target already holds a handle to the same library; giving that one up must leave the
  // mapping in place for the other.
  zlib = std::move(*other);
  EXPECT_TRUE(zlib.symbol("zlibVersion"));
  EXPECT_TRUE(loaded(kZlib));
}

// Two of zlib's functions, as a library's function table is declared for openFunctions.
struct Zlib {
  // Keeps the code mapped; the pointers below dangle once it is closed.
  base::SharedLibrary library;
  decltype(&::zlibVersion) zlibVersion = nullptr;
  decltype(&::adler32) adler32 = nullptr;

  template <class Visit>
  void forEachFunction(Visit&& visit) {
    visit(zlibVersion, "zlibVersion");
    visit(adler32, "adler32");
  }
};

// One that names a symbol zlib lacks, before one it has.
struct ZlibMissing {
  base::SharedLibrary library;
  decltype(&::zlibVersion) zlibVersion = nullptr;

  template <class Visit>
  void forEachFunction(Visit&& visit) {
    // Both visits fill one field and the second would succeed, so a loop that kept only the last
    // result would miss the failure.
    visit(zlibVersion, "tarvo_missing_symbol");
    visit(zlibVersion, "zlibVersion");
  }
};

TEST(SharedLibrary, OpenFunctionsResolvesEveryFunctionOrFailsWithTheFirstMissing) {
  auto zlib = base::openFunctions<Zlib>(kZlib);
  ASSERT_TRUE(zlib) << zlib.error().message;
  ASSERT_NE(zlib->zlibVersion, nullptr);
  EXPECT_EQ(zlib->zlibVersion()[0], ZLIB_VERSION[0]);
  ASSERT_NE(zlib->adler32, nullptr);
  // Adler-32 by hand: the low half is 1 + 97 + 98 + 99 = 295 = 0x127, the high half adds the
  // running sums 98 + 196 + 295 = 589 = 0x24d.
  EXPECT_EQ(zlib->adler32(1, reinterpret_cast<const Bytef*>("abc"), 3), 0x024d0127U);

  auto broken = base::openFunctions<ZlibMissing>(kZlib);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message, StartsWith("cannot find tarvo_missing_symbol in libz.so.1: "));
  EXPECT_THAT(base::openFunctions<Zlib>("libtarvo-missing.so.0").error().message,
              StartsWith("cannot load libtarvo-missing.so.0: "));
}

}  // namespace
