// OpenPGP encryption of message bodies: librnp reads the keys and does the public-key and
// symmetric work; the key choice, the algorithm choice, the literal packet and the armor are ours.
#include "mbox/pgp.hpp"

#include <rnp/rnp_err.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// Boost.JSON compiled into this one file: librnp describes signatures as JSON.
#include <boost/json/src.hpp>

#include "armor.hpp"
#include "librnp.hpp"

namespace mbox {
namespace {

// librnp's functions. Every path into this file passes PGPEncode, which has loaded them.
const librnp::Api& rnp() { return *librnp::load(); }

// ---- RAII for librnp's handles ----

template <auto Destroy>
struct Destroyer {
  template <class T>
  void operator()(T* handle) const noexcept {
    // Destroy names a member of Api that itself holds a function pointer, so the function is
    // fetched from the loaded library at each call.
    if (handle != nullptr) (rnp().*Destroy)(handle);
  }
};

using Ffi = std::unique_ptr<rnp_ffi_st, Destroyer<&librnp::Api::ffi_destroy>>;
using Input = std::unique_ptr<rnp_input_st, Destroyer<&librnp::Api::input_destroy>>;
using Output = std::unique_ptr<rnp_output_st, Destroyer<&librnp::Api::output_destroy>>;
using Key = std::unique_ptr<rnp_key_handle_st, Destroyer<&librnp::Api::key_handle_destroy>>;
using Uid = std::unique_ptr<rnp_uid_handle_st, Destroyer<&librnp::Api::uid_handle_destroy>>;
using Signature = std::unique_ptr<rnp_signature_handle_st, Destroyer<&librnp::Api::signature_handle_destroy>>;
using Encryption = std::unique_ptr<rnp_op_encrypt_st, Destroyer<&librnp::Api::op_encrypt_destroy>>;
using Iterator = std::unique_ptr<rnp_identifier_iterator_st, Destroyer<&librnp::Api::identifier_iterator_destroy>>;
using Buffer = std::unique_ptr<char, Destroyer<&librnp::Api::buffer_destroy>>;

base::Error invalidArgument(std::string_view reason) {
  return base::Error("openpgp: invalid argument: " + std::string(reason));
}

// Puts the failed step and librnp's own text for the code into one error; what names the step, as
// in "creating a context".
base::Result<void> check(rnp_result_t rc, std::string_view what) {
  if (rc == RNP_SUCCESS) return {};
  return base::fail("openpgp: " + std::string(what) + ": " + rnp().result_to_string(rc));
}

// A text that librnp returns, or "" when the call fails.
template <class Handle>
std::string text(rnp_result_t (*get)(Handle, char**), Handle handle) {
  char* raw = nullptr;
  // librnp allocates the text and leaves its release to the caller. Buffer frees it after the copy
  // below has been made.
  const Buffer owned(get(handle, &raw) == RNP_SUCCESS ? raw : nullptr);
  return owned ? std::string(owned.get()) : std::string();
}

// A failed query answers false, just like a flag that is not set.
template <class Handle>
bool flag(rnp_result_t (*get)(Handle, bool*), Handle handle) {
  bool value = false;
  return get(handle, &value) == RNP_SUCCESS && value;
}

// The false tells librnp not to copy, so the bytes must outlive the returned Input. When the call
// fails the Input is empty.
Input memoryInput(std::string_view bytes) {
  rnp_input_t raw = nullptr;
  rnp().input_from_memory(&raw, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), false);
  return Input(raw);
}

// ---- Self-signatures ----

constexpr int kKeyFlagEncryptCommunications = 0x04;
// These are the subpacket type numbers of the OpenPGP standard, matched against "type" in librnp's
// JSON dump.
constexpr int kSubpacketPreferredCiphers = 11;
constexpr int kSubpacketPreferredHashes = 21;
constexpr int kSubpacketKeyFlags = 27;

// What a self-signature says about its key, from its hashed subpackets only.
struct SelfSignature {
  // Unset when the signature has no key flags, which is not the same as flags of 0: recipient()
  // then lets the primary key be used, while newestEncryptionSubkey() passes the subkey over.
  std::optional<int> keyFlags;
  // Both lists stay empty when the signature states no preference; common() then assumes the
  // fallback algorithm alone.
  std::vector<int> ciphers;
  std::vector<int> hashes;
};

// A missing list gives an empty result, and entries that are not integers are skipped.
std::vector<int> algorithms(const boost::json::object& subpacket) {
  std::vector<int> ids;
  if (const auto* list = subpacket.if_contains("algorithms"); list && list->is_array())
    for (const auto& id : list->get_array())
      if (id.is_int64()) ids.push_back(static_cast<int>(id.get_int64()));
  return ids;
}

// A dump that cannot be made or parsed gives an empty result, which callers cannot tell from a
// signature that states nothing.
SelfSignature readSelfSignature(rnp_signature_handle_t sig) {
  SelfSignature result;
  char* raw = nullptr;
  const Buffer json(rnp().signature_packet_to_json(sig, 0, &raw) == RNP_SUCCESS ? raw : nullptr);
  if (!json) return result;
  boost::system::error_code ec;
  const boost::json::value dump = boost::json::parse(json.get(), ec);
  // The dump is an array holding the one signature packet.
  const auto* packets = dump.if_array();
  if (ec || !packets || packets->empty() || !packets->front().is_object()) return result;
  const auto* subpackets = packets->front().get_object().if_contains("subpackets");
  if (!subpackets || !subpackets->is_array()) return result;
  for (const auto& entry : subpackets->get_array()) {
    const auto* subpacket = entry.if_object();
    if (!subpacket) continue;
    const auto* hashed = subpacket->if_contains("hashed");
    const auto* type = subpacket->if_contains("type");
    // The signature covers only the hashed subpackets. The others can be changed without breaking
    // it, so they must not steer the choice of key or cipher.
    if (!hashed || !hashed->is_bool() || !hashed->get_bool() || !type || !type->is_int64()) continue;
    switch (type->get_int64()) {
      case kSubpacketKeyFlags:
        // Should a subpacket type occur twice, the later one replaces the earlier.
        if (const auto* flags = subpacket->if_contains("flags"); flags && flags->is_int64())
          result.keyFlags = static_cast<int>(flags->get_int64());
        break;
      case kSubpacketPreferredCiphers: result.ciphers = algorithms(*subpacket); break;
      case kSubpacketPreferredHashes: result.hashes = algorithms(*subpacket); break;
      default: break;
    }
  }
  return result;
}

struct DatedSignature {
  Signature sig;  // empty when there is none
  std::uint32_t created = 0;
};

// The newest valid signature of the wanted kind made by issuerKeyId.
template <class Handle>
DatedSignature newestSignature(Handle owner, rnp_result_t (*count)(Handle, std::size_t*),
                               rnp_result_t (*at)(Handle, std::size_t, rnp_signature_handle_t*),
                               bool (*wanted)(const std::string& type), const std::string& issuerKeyId) {
  DatedSignature newest;
  std::size_t n = 0;
  if (count(owner, &n) != RNP_SUCCESS) return newest;
  for (std::size_t i = 0; i < n; ++i) {
    rnp_signature_handle_t raw = nullptr;
    if (at(owner, i, &raw) != RNP_SUCCESS) continue;
    Signature sig(raw);
    std::uint32_t created = 0;
    // A key or user ID can also carry signatures made by other keys; comparing the issuer leaves
    // only those of the primary key. A signature whose type, validity or time cannot be
    // established is skipped rather than ending the search.
    if (!wanted(text(rnp().signature_get_type, sig.get())) ||
        text(rnp().signature_get_keyid, sig.get()) != issuerKeyId ||
        rnp().signature_is_valid(sig.get(), 0) != RNP_SUCCESS ||
        rnp().signature_get_creation(sig.get(), &created) != RNP_SUCCESS)
      continue;
    // The first test lets in a signature with creation time 0. The strict comparison keeps the
    // earlier entry when two times are equal.
    if (!newest.sig || created > newest.created) newest = {std::move(sig), created};
  }
  return newest;
}

// The opening parenthesis matters: it admits the kinds of certification, such as "certification
// (positive)", but not "certification revocation".
bool isCertification(const std::string& type) { return type.starts_with("certification ("); }
bool isSubkeyBinding(const std::string& type) { return type == "subkey binding"; }

// The self-signature of the key's primary user ID: the one flagged primary, else the first valid.
SelfSignature primarySelfSignature(rnp_key_handle_t primary, const std::string& keyId) {
  std::size_t n = 0;
  // The result needs no check: on failure n stays 0, and the key is treated as one without user
  // IDs.
  rnp().key_get_uid_count(primary, &n);
  Uid chosen;
  for (std::size_t i = 0; i < n; ++i) {
    rnp_uid_handle_t raw = nullptr;
    if (rnp().key_get_uid_handle_at(primary, i, &raw) != RNP_SUCCESS) continue;
    Uid uid(raw);
    if (!flag(rnp().uid_is_valid, uid.get())) continue;
    const bool isPrimary = flag(rnp().uid_is_primary, uid.get());
    // The first valid user ID is held until a primary one turns up. With valid A, B and C and only
    // B flagged, A is chosen, B replaces it and C is never looked at.
    if (!chosen || isPrimary) chosen = std::move(uid);
    if (isPrimary) break;
  }
  // Without a valid user ID there are no flags and no preferences, so the fallbacks in recipient()
  // and common() apply.
  if (!chosen) return {};
  const auto self =
      newestSignature(chosen.get(), rnp().uid_get_signature_count, rnp().uid_get_signature_at, isCertification, keyId);
  return self.sig ? readSelfSignature(self.sig.get()) : SelfSignature{};
}

// ---- Recipients and their encryption keys ----

struct Recipient {
  Key primary;
  Key subkey;  // empty when the primary key itself is encrypted to
  // Read from the primary key's self-signature even when a subkey is encrypted to.
  SelfSignature preferences;

  // The handle is borrowed; it stays valid only as long as this Recipient holds it.
  rnp_key_handle_t encryptTo() const { return subkey ? subkey.get() : primary.get(); }
};

bool algorithmCanEncrypt(rnp_key_handle_t key) {
  const std::string alg = text(rnp().key_get_alg, key);
  // ECDH (Curve25519, NIST curves) is what GnuPG makes by default today.
  return alg == "RSA" || alg == "ELGAMAL" || alg == "ECDH";
}

// All three must hold: a key can carry correct signatures and still be expired or revoked.
bool usableNow(rnp_key_handle_t key) {
  return flag(rnp().key_is_valid, key) && !flag(rnp().key_is_expired, key) && !flag(rnp().key_is_revoked, key);
}

// The newest subkey (by binding-signature time) flagged for encrypting communications.
Key newestEncryptionSubkey(rnp_key_handle_t primary, const std::string& keyId) {
  Key best;
  std::uint32_t bestCreated = 0;
  std::size_t n = 0;
  rnp().key_get_subkey_count(primary, &n);
  for (std::size_t i = 0; i < n; ++i) {
    rnp_key_handle_t raw = nullptr;
    if (rnp().key_get_subkey_at(primary, i, &raw) != RNP_SUCCESS) continue;
    Key subkey(raw);
    if (!algorithmCanEncrypt(subkey.get()) || !usableNow(subkey.get())) continue;
    // The binding signature must come from the primary key itself, hence the primary's key ID. It
    // supplies both the flags and the time by which subkeys are compared.
    const auto binding = newestSignature(subkey.get(), rnp().key_get_signature_count, rnp().key_get_signature_at,
                                         isSubkeyBinding, keyId);
    if (!binding.sig) continue;
    const auto flags = readSelfSignature(binding.sig.get()).keyFlags;
    // Flags are required here. Flags of 12 pass, as 12 & 4 is 4; flags of 8 do not, as 8 & 4 is 0.
    if (!flags || !(*flags & kKeyFlagEncryptCommunications)) continue;
    // With usable subkeys bound at times 100, 300 and 200, the second replaces the first and the
    // third is dropped. Equal times keep the first one found.
    if (!best || binding.created > bestCreated) {
      best = std::move(subkey);
      bestCreated = binding.created;
    }
  }
  return best;
}

// Key IDs as the operator's log shows them: lower-case hex without leading zeros.
std::string displayKeyId(const std::string& keyId) {
  std::string id;
  // tolower is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (const char c : keyId) id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // "00AB12CD34EF5678" becomes "ab12cd34ef5678". An ID of nothing but zeros, or an empty one,
  // becomes "0".
  const auto first = id.find_first_not_of('0');
  return first == std::string::npos ? "0" : id.substr(first);
}

// Takes over the primary key and settles what to encrypt to: the newest suitable subkey, or else
// the primary key if it is allowed. A primary key flagged 3, with no suitable subkey, is refused
// because 3 & 4 is 0. A revoked primary key is refused as a fallback whatever its flags say.
base::Result<Recipient> recipient(Key primary) {
  const std::string keyId = text(rnp().key_get_keyid, primary.get());
  SelfSignature selfSig = primarySelfSignature(primary.get(), keyId);
  Key subkey = newestEncryptionSubkey(primary.get(), keyId);
  if (!subkey) {
    // Without key flags nothing forbids the primary key; with them it must be flagged for it.
    const bool primaryAllowed =
        !selfSig.keyFlags || ((*selfSig.keyFlags & kKeyFlagEncryptCommunications) &&
                              algorithmCanEncrypt(primary.get()) && !flag(rnp().key_is_expired, primary.get()));
    if (!primaryAllowed || flag(rnp().key_is_revoked, primary.get()))
      return std::unexpected(invalidArgument("cannot encrypt a message to key id " + displayKeyId(keyId) +
                                             " because it has no encryption keys"));
  }
  return Recipient{std::move(primary), std::move(subkey), std::move(selfSig)};
}

// ---- The key ring ----

base::Result<Ffi> newFfi() {
  // Each context starts with empty key rings, so nothing from an earlier call or from the user's
  // own key ring can become a recipient.
  rnp_ffi_t raw = nullptr;
  if (auto ok = check(rnp().ffi_create(&raw, RNP_KEYSTORE_GPG, RNP_KEYSTORE_GPG), "creating a context"); !ok)
    return std::unexpected(ok.error());
  return Ffi(raw);
}

// Public parts only: the public keys of a private block are all we need, and its secrets stay unread.
rnp_result_t importKeys(rnp_ffi_t ffi, std::string_view packets, std::uint32_t extraFlags) {
  const Input input = memoryInput(packets);
  return rnp().import_keys(ffi, input.get(), RNP_LOAD_SAVE_PUBLIC_KEYS | extraFlags, nullptr);
}

// Lists the keys by fingerprint. An empty result means either that there are none or that the
// iterator could not be made; readKeyRing() handles both alike.
std::vector<Key> primaryKeys(rnp_ffi_t ffi) {
  std::vector<Key> keys;
  rnp_identifier_iterator_t raw = nullptr;
  if (rnp().identifier_iterator_create(ffi, &raw, "fingerprint") != RNP_SUCCESS) return keys;
  const Iterator it(raw);
  const char* fingerprint = nullptr;
  // The end of the list is reported as success with a null fingerprint, so both conditions are
  // needed.
  while (rnp().identifier_iterator_next(it.get(), &fingerprint) == RNP_SUCCESS && fingerprint != nullptr) {
    rnp_key_handle_t handle = nullptr;
    if (rnp().locate_key(ffi, "fingerprint", fingerprint, &handle) != RNP_SUCCESS) continue;
    Key key(handle);
    // Subkeys have fingerprints of their own and turn up here too. They are dropped, as
    // newestEncryptionSubkey() reaches them through their primary key.
    if (key && flag(rnp().key_is_primary, key.get())) keys.push_back(std::move(key));
  }
  return keys;
}

// Separates key material that librnp does not support from material that is damaged, so the log
// shows which of the two it was.
base::Error unreadableKeys(rnp_result_t rc) {
  const bool unsupported = rc == RNP_ERROR_NOT_SUPPORTED || rc == RNP_ERROR_NOT_IMPLEMENTED;
  return base::Error(std::string("openpgp: ") + (unsupported ? "unsupported feature: " : "invalid data: ") +
                     "cannot read the key packets: " + rnp().result_to_string(rc));
}

// The keys of the first armored key block; unreadable keys are skipped.
base::Result<std::pair<Ffi, std::vector<Key>>> readKeyRing(std::string_view keyBytes) {
  const auto block = armor::find(keyBytes);
  if (!block) return std::unexpected(invalidArgument("no armored data found"));
  if (block->type != "PGP PUBLIC KEY BLOCK" && block->type != "PGP PRIVATE KEY BLOCK")
    return std::unexpected(invalidArgument("expected public or private key block, got: " + std::string(block->type)));
  const auto packets = armor::decode(*block);
  if (!packets) return std::unexpected(packets.error());
  // Encrypting to nobody would store a message no one can read; keep the plain body instead.
  const auto noKey = invalidArgument("the key block holds no key");
  if (packets->empty()) return std::unexpected(noKey);
  auto ffi = newFfi();
  if (!ffi) return std::unexpected(ffi.error());
  // The result is ignored on purpose: a permissive import may skip some packets and still load
  // usable keys, so the key list below decides.
  importKeys(ffi->get(), *packets, RNP_LOAD_SAVE_PERMISSIVE);
  auto keys = primaryKeys(ffi->get());
  if (keys.empty()) {
    // A strict reading of the same packets tells why no key could be read.
    const auto strict = newFfi();
    if (!strict) return std::unexpected(strict.error());
    if (const rnp_result_t rc = importKeys(strict->get(), *packets, 0); rc != RNP_SUCCESS)
      return std::unexpected(unreadableKeys(rc));
    // The strict reading found no fault either, so the block simply holds no primary key.
    return std::unexpected(noKey);
  }
  // The context travels with the keys because their handles refer to key data inside it.
  return std::pair{std::move(*ffi), std::move(keys)};
}

// ---- Algorithms ----

struct Algorithm {
  int id;
  const char* name;  // librnp's name for a cipher; the display name for a hash
};

// The order is the order of preference, and chooseCipher() looks up the first entry by position.
// The ids are OpenPGP's algorithm numbers, as they appear in the preference lists.
constexpr std::array kCiphers{Algorithm{7, "AES128"}, Algorithm{9, "AES256"}, Algorithm{3, "CAST5"}};
constexpr std::array kHashes{Algorithm{8, "SHA-256"}, Algorithm{10, "SHA-512"}, Algorithm{2, "SHA-1"},
                             Algorithm{3, "RIPEMD-160"}};
// Ciphers and hashes are numbered separately, so the two constants may both be 3 without being
// mixed up.
constexpr int kCast5 = 3;
constexpr int kRipemd160 = 3;

// The candidates that every recipient lists, in the candidates' order; no list counts as fallback.
template <std::size_t N>
std::vector<Algorithm> common(const std::array<Algorithm, N>& candidates, const std::vector<Recipient>& recipients,
                              std::vector<int> SelfSignature::*list, int fallback) {
  // If one recipient lists ciphers 9, 7, 3 and another 9, 3, then 7 is dropped and AES256 and
  // CAST5 are kept, in that order. A third recipient with no list would leave only CAST5.
  std::vector<Algorithm> kept;
  for (const Algorithm& candidate : candidates) {
    const bool everyone = std::ranges::all_of(recipients, [&](const Recipient& r) {
      const std::vector<int>& listed = r.preferences.*list;
      return listed.empty() ? candidate.id == fallback : std::ranges::find(listed, candidate.id) != listed.end();
    });
    if (everyone) kept.push_back(candidate);
  }
  return kept;
}

// The cipher for the session key; the hash is only checked, as nothing is signed.
base::Result<const char*> chooseCipher(const std::vector<Recipient>& recipients) {
  const auto ciphers = common(kCiphers, recipients, &SelfSignature::ciphers, kCast5);
  const auto hashes = common(kHashes, recipients, &SelfSignature::hashes, kRipemd160);
  // After this test both lists have a first element, which the front() calls below rely on.
  if (ciphers.empty() || hashes.empty())
    return std::unexpected(invalidArgument("cannot encrypt because recipient set shares no common algorithms"));
  // RIPEMD-160 alone is not enough. A single recipient that lists no hashes gets just that
  // fallback, so its key is refused here.
  const bool hashAvailable = std::ranges::any_of(hashes, [](const Algorithm& hash) { return hash.id != kRipemd160; });
  if (!hashAvailable)
    return std::unexpected(
        invalidArgument(std::string("cannot encrypt because no candidate hash function is available (wanted ") +
                        hashes.front().name + ")"));
  // AES128 is used whenever all recipients accept it, then AES256, then CAST5. The name returned
  // is a string literal and outlives the local list.
  const auto aes128 = std::ranges::find(ciphers, kCiphers.front().id, &Algorithm::id);
  return (aes128 != ciphers.end() ? *aes128 : ciphers.front()).name;
}

// ---- Packets ----

// A literal data packet: new-format header with a definite length, text format, no name, date 0.
base::Result<std::string> literalPacket(std::string_view message) {
  // The length 6 is spelled out because a string_view made from the literal alone would end at the
  // first zero byte. The bytes are the format, the length of the name and four for the date.
  constexpr std::string_view kFields{"t\0\0\0\0\0", 6};
  // A length field holds at most four bytes. Subtracting on the right avoids an overflow that
  // adding to the message size could cause.
  if (message.size() > 0xFFFFFFFFU - kFields.size()) return std::unexpected(invalidArgument("message too long"));
  const auto length = static_cast<std::uint32_t>(message.size() + kFields.size());
  // 0xC0 marks a packet header in the new format and 11 is the tag for literal data, which gives
  // 0xCB.
  std::string packet(1, static_cast<char>(0xC0 | 11));
  // The length takes one, two or five bytes. A message of 100 bytes has length 106 and fits in
  // one.
  if (length < 192) {
    packet.push_back(static_cast<char>(length));
  } else if (length < 8384) {
    // For length 1000, 1000 - 192 is 808: the first byte is 3 + 192 = 195 and the second 40. A
    // reader gets back 3 * 256 + 40 + 192 = 1000.
    packet.push_back(static_cast<char>(((length - 192) >> 8) + 192));
    packet.push_back(static_cast<char>((length - 192) & 0xFF));
  } else {
    // The byte 0xFF announces four length bytes, highest first: 10000 is written as FF 00 00 27
    // 10.
    packet.push_back(static_cast<char>(0xFF));
    for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<char>(length >> shift & 0xFF));
  }
  packet.append(kFields).append(message);
  return packet;
}

// One PKESK per recipient and one SEIPD with MDC around the given packet; no compression, no AEAD.
base::Result<std::string> encrypt(rnp_ffi_t ffi, const std::vector<Recipient>& recipients, const char* cipher,
                                  std::string_view packet) {
  const Input input = memoryInput(packet);
  rnp_output_t rawOutput = nullptr;
  if (auto ok = check(rnp().output_to_memory(&rawOutput, 0), "encrypting"); !ok) return std::unexpected(ok.error());
  const Output output(rawOutput);
  rnp_op_encrypt_t rawOp = nullptr;
  if (auto ok = check(rnp().op_encrypt_create(&rawOp, ffi, input.get(), output.get()), "encrypting"); !ok)
    return std::unexpected(ok.error());
  // Declared after the input and the output, so it is destroyed before them; the operation refers
  // to both.
  const Encryption op(rawOp);
  for (const Recipient& r : recipients)
    if (auto ok = check(rnp().op_encrypt_add_recipient(op.get(), r.encryptTo()), "adding a recipient"); !ok)
      return std::unexpected(ok.error());
  // All five setters run before the first result is looked at, and the first failure is the one
  // reported. NOWRAP is needed because the input already is a literal packet, which librnp would
  // otherwise wrap in another. Armor is off because encode() adds it.
  for (const rnp_result_t rc :
       {rnp().op_encrypt_set_cipher(op.get(), cipher), rnp().op_encrypt_set_aead(op.get(), "None"),
        rnp().op_encrypt_set_compression(op.get(), "Uncompressed", 0),
        rnp().op_encrypt_set_flags(op.get(), RNP_ENCRYPT_NOWRAP), rnp().op_encrypt_set_armor(op.get(), false)})
    if (auto ok = check(rc, "setting up the encryption"); !ok) return std::unexpected(ok.error());
  if (auto ok = check(rnp().op_encrypt_execute(op.get()), "encrypting"); !ok) return std::unexpected(ok.error());
  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  if (auto ok = check(rnp().output_memory_get_buf(output.get(), &bytes, &size, false), "encrypting"); !ok)
    return std::unexpected(ok.error());
  // The buffer was not copied and still belongs to output, so its bytes are copied out before
  // output is destroyed.
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

base::Result<std::string> encode(std::string_view message, std::string_view keyBytes) {
  auto ring = readKeyRing(keyBytes);
  if (!ring) return std::unexpected(ring.error());
  // The recipients below are declared later and so are released first; within the pair the keys go
  // before the context. The handles never outlive the context they refer to.
  auto& [ffi, keys] = *ring;
  std::vector<Recipient> recipients;
  for (Key& key : keys) {
    auto r = recipient(std::move(key));
    // One unusable key fails the whole message instead of being left out, so no key holder is
    // dropped silently.
    if (!r) return std::unexpected(r.error());
    recipients.push_back(std::move(*r));
  }
  const auto cipher = chooseCipher(recipients);
  if (!cipher) return std::unexpected(cipher.error());
  const auto literal = literalPacket(message);
  if (!literal) return std::unexpected(literal.error());
  const auto packets = encrypt(ffi.get(), recipients, *cipher, *literal);
  if (!packets) return std::unexpected(packets.error());
  return armor::encode("PGP MESSAGE", *packets);
}

}  // namespace

base::Result<std::string> PGPEncode(std::string_view message, std::string_view keyBytes) {
  // This must come first: rnp() dereferences the loaded library without checking that loading
  // succeeded.
  if (const auto& loaded = librnp::load(); !loaded) return std::unexpected(loaded.error());
  try {
    // Exceptions, such as one for lack of memory, become an ordinary error, so callers have only
    // the Result to handle.
    return encode(message, keyBytes);
  } catch (const std::exception& e) {
    return base::fail(std::string("openpgp: ") + e.what());
  }
}

base::Result<void> PGPCheckKey(std::string_view keyBytes) {
  if (keyBytes.empty()) return base::fail("openpgp: the key file is empty");
  // A secret key would do, but it has no business on a web server.
  if (const auto block = armor::find(keyBytes); block && block->type == "PGP PRIVATE KEY BLOCK")
    return base::fail("openpgp: the file holds a secret key: give the public key (gpg --armor --export)");
  auto encrypted = PGPEncode("", keyBytes);
  if (encrypted) return {};
  // Binary packets start with their tag's high bit set; armor is text.
  if (!armor::find(keyBytes) && (static_cast<unsigned char>(keyBytes.front()) & 0x80) != 0)
    return base::fail("openpgp: the key is binary: give it ASCII-armored (gpg --armor --export)");
  return std::unexpected(encrypted.error());
}

}  // namespace mbox
