#pragma once
// librnp, opened with dlopen(3) when the first message is encrypted rather than linked: most runs
// never encrypt, and librnp maps Botan, SQLite and more into the process.

#include <rnp/rnp.h>

#include <string>

#include "base/error.hpp"
#include "base/shared_library.hpp"

namespace mbox::librnp {

// The functions used, each named without its "rnp_" prefix.
// clang-format off
#define TARVO_LIBRNP_FUNCTIONS(X)                                                                    \
  X(result_to_string) X(buffer_destroy) X(ffi_create) X(ffi_destroy) X(import_keys) X(locate_key)   \
  X(identifier_iterator_create) X(identifier_iterator_next) X(identifier_iterator_destroy)          \
  X(input_from_memory) X(input_destroy) X(output_to_memory) X(output_memory_get_buf)                \
  X(output_destroy)                                                                                  \
  X(key_get_alg) X(key_get_keyid) X(key_is_primary) X(key_is_valid) X(key_is_expired)               \
  X(key_is_revoked) X(key_get_subkey_count) X(key_get_subkey_at) X(key_get_signature_count)         \
  X(key_get_signature_at) X(key_get_uid_count) X(key_get_uid_handle_at) X(key_handle_destroy)       \
  X(uid_is_valid) X(uid_is_primary) X(uid_get_signature_count) X(uid_get_signature_at)              \
  X(uid_handle_destroy)                                                                              \
  X(signature_get_type) X(signature_get_keyid) X(signature_get_creation) X(signature_is_valid)      \
  X(signature_packet_to_json) X(signature_handle_destroy)                                            \
  X(op_encrypt_create) X(op_encrypt_add_recipient) X(op_encrypt_set_cipher) X(op_encrypt_set_aead)  \
  X(op_encrypt_set_compression) X(op_encrypt_set_flags) X(op_encrypt_set_armor)                     \
  X(op_encrypt_execute) X(op_encrypt_destroy)
// clang-format on

// The open library and its functions, typed from <rnp/rnp.h> so every call is checked.
struct Api {
  base::SharedLibrary library;
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument is the member's name.
#define TARVO_LIBRNP_MEMBER(name) decltype(&::rnp_##name) name = nullptr;
  TARVO_LIBRNP_FUNCTIONS(TARVO_LIBRNP_MEMBER)
#undef TARVO_LIBRNP_MEMBER

  // For base::openFunctions.
  template <class Visit>
  void forEachFunction(Visit&& visit) {
#define TARVO_LIBRNP_VISIT(name) visit(name, "rnp_" #name);
    TARVO_LIBRNP_FUNCTIONS(TARVO_LIBRNP_VISIT)
#undef TARVO_LIBRNP_VISIT
  }
};

// Opens the library and looks up every function. Fails with "openpgp: cannot load <soname>:
// <reason>" or "openpgp: cannot find <function> in <soname>: <reason>".
base::Result<Api> open(const std::string& soname);

// The library this build was configured with (TARVO_RNP_SONAME), opened by the process's first
// call; that call's outcome is answered ever after. Thread-safe.
const base::Result<Api>& load();

}  // namespace mbox::librnp
