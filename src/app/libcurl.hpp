#pragma once
// libcurl, opened with dlopen(3) on first use rather than linked: most runs never send mail
// through it, and libcurl maps GnuTLS, Kerberos, LDAP, libssh2 and more into the process.
// One process-wide share keeps connections, DNS answers and TLS sessions between the calls of
// all threads, for every protocol that uses it.

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

#include "base/error.hpp"
#include "base/shared_library.hpp"

namespace app {

// The functions used, each named without its "curl_" prefix.
// clang-format off
#define TARVO_LIBCURL_FUNCTIONS(X)                                                                  \
  X(global_init) X(share_init) X(share_setopt) X(easy_init) X(easy_setopt) X(easy_perform)         \
  X(easy_getinfo) X(easy_strerror) X(easy_cleanup) X(slist_append) X(slist_free_all)
// clang-format on

// The open library and its functions, typed from <curl/curl.h> so every call is checked (the
// variadic setopt and getinfo as far as their fixed parameters go).
struct Libcurl {
  base::SharedLibrary library;
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument is the member's name.
#define TARVO_LIBCURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  TARVO_LIBCURL_FUNCTIONS(TARVO_LIBCURL_MEMBER)
#undef TARVO_LIBCURL_MEMBER

  // For base::openFunctions.
  template <class Visit>
  void forEachFunction(Visit&& visit) {
#define TARVO_LIBCURL_VISIT(name) visit(name, "curl_" #name);
    TARVO_LIBCURL_FUNCTIONS(TARVO_LIBCURL_VISIT)
#undef TARVO_LIBCURL_VISIT
  }
};

// libcurl's process-wide state: the library, initialised once, and the share.
class CurlShare {
 public:
  // Set up by the process's first call, whose outcome is answered ever after. Never freed, so
  // libcurl is never unloaded: calls may run until exit, and libcurl and its TLS library keep
  // atexit and thread-local state.
  static const base::Result<CurlShare*>& get();

  const Libcurl& curl() const { return curl_; }
  CURLSH* handle() const { return handle_; }  // null when libcurl could not make one

 private:
  static base::Result<CurlShare*> open();
  explicit CurlShare(Libcurl curl);

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);
  std::mutex& mutexFor(curl_lock_data data) { return mutexes_[static_cast<std::size_t>(data) % mutexes_.size()]; }

  Libcurl curl_;
  CURLSH* handle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

struct EasyDeleter {
  const Libcurl* curl;
  void operator()(CURL* easy) const { curl->easy_cleanup(easy); }
};
struct ListDeleter {
  const Libcurl* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, ListDeleter>;

// A fresh easy handle on the share; null when libcurl could not make one.
EasyHandle shareEasy(const CurlShare& share);

// The lines as one list; null when libcurl could not make it.
template <class Lines>
CurlList curlList(const Libcurl& curl, const Lines& lines) {
  curl_slist* list = nullptr;
  for (const auto& line : lines) {
    curl_slist* next = curl.slist_append(list, line.c_str());
    if (!next) {
      curl.slist_free_all(list);
      return CurlList(nullptr, ListDeleter{&curl});
    }
    list = next;
  }
  return CurlList(list, ListDeleter{&curl});
}

}  // namespace app
