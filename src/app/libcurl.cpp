/*
 * Opens libcurl on the first call to get() and keeps the outcome for the life of the process.
 * shareEasy() then ties each new easy handle to the one share, whose lock callbacks guard each
 * kind of shared data with a mutex.
 */
#include "libcurl.hpp"

#include <utility>

namespace app {

const base::Result<CurlShare*>& CurlShare::get() {
  // A failed open is kept as well and not tried again; threads that arrive during the first call
  // wait for it.
  static const auto* const shared = new base::Result<CurlShare*>(open());
  return *shared;
}

base::Result<CurlShare*> CurlShare::open() {
  auto curl = base::openFunctions<Libcurl>(TARVO_CURL_SONAME);
  if (!curl) return std::unexpected(curl.error());
  curl->global_init(CURL_GLOBAL_DEFAULT);
  return new CurlShare(std::move(*curl));
}

CurlShare::CurlShare(Libcurl curl) : curl_(std::move(curl)), handle_(curl_.share_init()) {
  if (!handle_) return;
  curl_.share_setopt(handle_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
  curl_.share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
  // libcurl passes this pointer back to lock and unlock as self, so the object must stay at its
  // address.
  curl_.share_setopt(handle_, CURLSHOPT_USERDATA, this);
  curl_.share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_.share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_.share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<CurlShare*>(self)->mutexFor(data).lock();
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<CurlShare*>(self)->mutexFor(data).unlock();
}

EasyHandle shareEasy(const CurlShare& share) {
  const Libcurl& curl = share.curl();
  EasyHandle easy(curl.easy_init(), EasyDeleter{&curl});
  if (easy && share.handle()) curl.easy_setopt(easy.get(), CURLOPT_SHARE, share.handle());
  return easy;
}

}  // namespace app
