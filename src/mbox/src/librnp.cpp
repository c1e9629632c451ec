#include "librnp.hpp"

#include <utility>

namespace mbox::librnp {

base::Result<Api> open(const std::string& soname) {
  auto api = base::openFunctions<Api>(soname);
  if (!api) return base::fail("openpgp: " + api.error().message);
  return api;
}

const base::Result<Api>& load() {
  // Never freed, so the library is never unloaded: Botan keeps thread-local and atexit state in
  // it, and another thread may still be encrypting while the process exits.
  static const auto* const loaded = new base::Result<Api>(open(TARVO_RNP_SONAME));
  return *loaded;
}

}  // namespace mbox::librnp
