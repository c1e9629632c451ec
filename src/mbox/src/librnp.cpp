#include "librnp.hpp"

#include <utility>

namespace mbox::librnp {

base::Result<Api> open(const std::string& soname) {
  auto library = base::SharedLibrary::open(soname);
  if (!library) return base::fail("openpgp: " + library.error().message);
  Api api{std::move(*library)};
  base::Result<void> found;
#define TARVO_LIBRNP_RESOLVE(name) \
  if (found) found = api.library.resolve(api.name, "rnp_" #name);
  TARVO_LIBRNP_FUNCTIONS(TARVO_LIBRNP_RESOLVE)
#undef TARVO_LIBRNP_RESOLVE
  if (!found) return base::fail("openpgp: " + found.error().message);
  return api;
}

const base::Result<Api>& load() {
  // Never freed, so the library is never unloaded: Botan keeps thread-local and atexit state in
  // it, and another thread may still be encrypting while the process exits.
  static const auto* const loaded = new base::Result<Api>(open(TARVO_RNP_SONAME));
  return *loaded;
}

}  // namespace mbox::librnp
