// PGPEncode against GnuPG: keys made by gpg, messages decrypted and dissected by gpg.
#include "mbox/pgp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "armor.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string quote(std::string_view arg) {
  std::string quoted = "'";
  for (const char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

struct GpgRun {
  int status;
  std::string out;
  std::string err;
};

// A throw-away GnuPG home; its agent is stopped and the directory removed at the end.
class GnuPG {
 public:
  GnuPG() {
    std::string pattern = (fs::temp_directory_path() / "tarvo-pgp-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
  }
  ~GnuPG() {
    std::system(("gpgconf --homedir " + quote(home_.string()) + " --kill all >/dev/null 2>&1").c_str());
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  GnuPG(const GnuPG&) = delete;
  GnuPG& operator=(const GnuPG&) = delete;

  GpgRun gpg(const std::string& args, std::string_view input = {}) {
    const fs::path in = home_ / "in", out = home_ / "out", err = home_ / "err";
    writeFile(in, input);
    const std::string command = "gpg --homedir " + quote(home_.string()) +
                                " --batch --pinentry-mode loopback --passphrase '' " + args + " <" +
                                quote(in.string()) + " >" + quote(out.string()) + " 2>" + quote(err.string());
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
  }

  // Runs gpg and fails the test when it fails; returns its standard output.
  std::string ok(const std::string& args, std::string_view input = {}) {
    GpgRun run = gpg(args, input);
    EXPECT_EQ(run.status, 0) << "gpg " << args << "\n" << run.err;
    return run.out;
  }

  // A primary key for signing and certifying; returns its fingerprint.
  std::string generate(const std::string& uid, const std::string& algo, const std::string& options = "") {
    ok(options + " --quick-gen-key " + quote(uid) + " " + algo + " sign,cert never");
    return fingerprint(uid);
  }
  void addSubkey(const std::string& fpr, const std::string& algo, const std::string& expire = "never",
                 const std::string& options = "") {
    ok(options + " --quick-add-key " + fpr + " " + algo + " encr " + expire);
  }
  void addUid(const std::string& fpr, const std::string& uid) { ok("--quick-add-uid " + fpr + " " + quote(uid)); }
  void setPreferences(const std::string& fpr, const std::string& prefs) {
    ok("--command-fd 0 --edit-key " + fpr, "setpref " + prefs + "\ny\nsave\n");
  }
  std::string fingerprint(const std::string& uid) {
    std::istringstream lines(ok("--with-colons --list-keys " + quote(uid)));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("fpr:")) return line.substr(line.rfind(':', line.size() - 2) + 1, 40);
    return {};
  }
  // Key IDs of the subkeys, in the order they were added.
  std::vector<std::string> subkeyIds(const std::string& fpr) {
    std::vector<std::string> ids;
    std::istringstream lines(ok("--with-colons --list-keys " + fpr));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("sub:")) continue;
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i <= 4; ++i) std::getline(fields, field, ':');  // field 5 is the key ID
      ids.push_back(field);
    }
    return ids;
  }
  std::string exportPublic(const std::string& fpr) { return ok("--armor --export " + fpr); }
  std::string exportSecret(const std::string& fpr) { return ok("--armor --export-secret-keys " + fpr); }
  void import(const std::string& key) { ok("--import", key); }

  GpgRun decrypt(const std::string& message) { return gpg("--status-fd 2 --decrypt", message); }
  std::string listPackets(const std::string& message) {
    const GpgRun run = gpg("-vv --list-packets", message);
    return run.out + run.err;
  }

 private:
  fs::path home_;
};

// Keys are made once per test process (each test runs in its own) and only when a test needs them.
GnuPG& keyring() {
  static GnuPG instance;
  return instance;
}

struct TestKey {
  std::string fpr;
  std::string armored;
  std::string keyId() const { return fpr.substr(24); }
};

TestKey makeKey(const std::string& uid, const std::string& primary, const std::string& subkey) {
  GnuPG& gpg = keyring();
  const std::string fpr = gpg.generate(uid, primary);
  gpg.addSubkey(fpr, subkey);
  return {fpr, gpg.exportPublic(fpr)};
}

const TestKey& rsaKey() {
  static const TestKey key = makeKey("Rsa <rsa@example.org>", "rsa2048", "rsa2048");
  return key;
}
const TestKey& elgamalKey() {
  static const TestKey key = makeKey("Elg <elg@example.org>", "dsa2048", "elg2048");
  return key;
}
const TestKey& curveKey() {
  static const TestKey key = makeKey("Cv <cv@example.org>", "ed25519", "cv25519");
  return key;
}

// A key whose preferences gpg rewrote to exactly prefs.
TestKey keyWithPreferences(const std::string& prefs) {
  GnuPG& gpg = keyring();
  static int made = 0;
  const std::string n = std::to_string(++made);
  const std::string fpr = gpg.generate("Pref " + n + " <pref" + n + "@example.org>", "rsa2048");
  gpg.addSubkey(fpr, "rsa2048");
  gpg.setPreferences(fpr, prefs);
  return {fpr, gpg.exportPublic(fpr)};
}

std::string encrypt(std::string_view message, const std::string& key) {
  auto armored = mbox::PGPEncode(message, key);
  EXPECT_TRUE(armored.has_value()) << armored.error().message;
  return armored.value_or("");
}

std::string errorOf(std::string_view message, const std::string& key) {
  auto armored = mbox::PGPEncode(message, key);
  EXPECT_FALSE(armored.has_value());
  return armored ? std::string() : armored.error().message;
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---- Interoperation ----

struct KeyKind {
  const char* name;
  const TestKey& (*key)();
};

void PrintTo(const KeyKind& kind, std::ostream* out) { *out << kind.name; }

class EachKeyKind : public ::testing::TestWithParam<KeyKind> {};

TEST_P(EachKeyKind, GnuPGDecryptsTheBodyByteForByte) {
  const std::string body = "message: Hi\n\n<br>Additional:\n<br>phone: 123\n\nno final line feed \xC3\xA9";
  const GpgRun run = keyring().decrypt(encrypt(body, GetParam().key().armored));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, body);
}

TEST_P(EachKeyKind, PacketsAreOneSessionKeyThenIntegrityProtectedLiteralText) {
  // gpg drops CRs when it writes out text; the packet's length shows they were kept.
  const std::string packets = keyring().listPackets(encrypt("a\r\nb\n", GetParam().key().armored));
  EXPECT_EQ(countOf(packets, ":pubkey enc packet: version 3"), 1) << packets;
  EXPECT_EQ(countOf(packets, ":encrypted data packet:"), 1) << packets;
  EXPECT_THAT(packets, AllOf(HasSubstr("mdc_method: 2"), HasSubstr(":literal data packet:"),
                             HasSubstr("mode t (74), created 0, name=\"\""), HasSubstr("raw data: 5 bytes"),
                             Not(HasSubstr("compressed packet")), Not(HasSubstr("signature packet"))));
  EXPECT_LT(packets.find(":pubkey enc packet:"), packets.find(":encrypted data packet:"));
}

INSTANTIATE_TEST_SUITE_P(Keys, EachKeyKind,
                         ::testing::Values(KeyKind{"Rsa", rsaKey}, KeyKind{"DsaElGamal", elgamalKey},
                                           KeyKind{"Curve25519", curveKey}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PGPEncode, EncryptsToTheEncryptionSubkey) {
  const std::string packets = keyring().listPackets(encrypt("x", rsaKey().armored));
  // The primary key only certifies and signs; the session key is for the subkey.
  EXPECT_THAT(packets, Not(HasSubstr("keyid " + rsaKey().keyId())));
}

TEST(PGPEncode, ChoosesTheNewestEncryptionSubkeyByBindingTime) {
  GnuPG& gpg = keyring();
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::string fpr =
      gpg.generate("Two <two@example.org>", "rsa2048", "--faked-system-time " + std::to_string(now - 2 * 86400));
  gpg.addSubkey(fpr, "rsa2048");
  // Listed second but bound a day earlier.
  gpg.addSubkey(fpr, "rsa2048", "never", "--faked-system-time " + std::to_string(now - 86400));
  const std::vector<std::string> subkeys = gpg.subkeyIds(fpr);
  ASSERT_EQ(subkeys.size(), 2U);
  const std::string& newest = subkeys[0];
  const std::string& older = subkeys[1];
  const std::string packets = gpg.listPackets(encrypt("x", gpg.exportPublic(fpr)));
  EXPECT_THAT(packets, AllOf(HasSubstr("keyid " + newest), Not(HasSubstr("keyid " + older))));
}

TEST(PGPEncode, EmptyBodyIsACompleteMessage) {
  const GpgRun run = keyring().decrypt(encrypt("", rsaKey().armored));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(keyring().listPackets(encrypt("", rsaKey().armored)), HasSubstr("raw data: 0 bytes"));
}

TEST(PGPEncode, LongBodyIsDecryptedWhole) {
  std::string body;
  for (int i = 0; body.size() < 100'000; ++i) body += "line " + std::to_string(i) + "\n";
  const GpgRun run = keyring().decrypt(encrypt(body, curveKey().armored));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, body);
}

TEST(PGPEncode, EveryKeyOfTheBlockIsARecipient) {
  GnuPG& gpg = keyring();
  const std::string both = gpg.ok("--armor --export " + rsaKey().fpr + " " + curveKey().fpr);
  const std::string message = encrypt("for both\n", both);
  EXPECT_EQ(countOf(gpg.listPackets(message), ":pubkey enc packet: version 3"), 2);
  for (const TestKey* owner : {&rsaKey(), &curveKey()}) {
    GnuPG alone;
    alone.import(gpg.exportSecret(owner->fpr));
    const GpgRun run = alone.decrypt(message);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "for both\n");
  }
}

TEST(PGPEncode, PrivateKeyBlockIsEncryptedToItsPublicKey) {
  GnuPG& gpg = keyring();
  const std::string secret = gpg.exportSecret(curveKey().fpr);
  ASSERT_THAT(secret, HasSubstr("-----BEGIN PGP PRIVATE KEY BLOCK-----"));
  const GpgRun run = gpg.decrypt(encrypt("secret block\n", secret));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "secret block\n");
}

TEST(PGPEncode, TextAroundTheBlockIsIgnored) {
  const std::string key = "my key, as the operator saved it:\r\n" + rsaKey().armored + "\n\x01\x02 filler\n" +
                          "-----BEGIN PGP MESSAGE-----\n";
  const GpgRun run = keyring().decrypt(encrypt("framed\n", key));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "framed\n");
}

TEST(PGPEncode, KeyFileOverFourKilobytesWorks) {
  GnuPG& gpg = keyring();
  const std::string fpr = gpg.generate("Big <big@example.org>", "rsa4096");
  gpg.addSubkey(fpr, "rsa4096");
  for (const char* uid : {"Big Two <two@example.org>", "Big Three <three@example.org>"}) gpg.addUid(fpr, uid);
  const std::string key = gpg.exportPublic(fpr);
  ASSERT_GT(key.size(), 4096U);
  const GpgRun run = gpg.decrypt(encrypt("big key\n", key));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "big key\n");
}

// ---- Algorithm choice ----

TEST(PGPEncode, DefaultPreferencesGiveAes128) {
  const GpgRun run = keyring().decrypt(encrypt("x", rsaKey().armored));
  EXPECT_THAT(run.err, HasSubstr("DECRYPTION_INFO 2 7"));
}

TEST(PGPEncode, Aes256WithoutAes128GivesAes256) {
  const GpgRun run = keyring().decrypt(encrypt("x", keyWithPreferences("AES256 CAST5 SHA256").armored));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("DECRYPTION_INFO 2 9"));
}

TEST(PGPEncode, NoCipherPreferenceGivesCast5) {
  const GpgRun run = keyring().decrypt(encrypt("x", keyWithPreferences("SHA256").armored));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("DECRYPTION_INFO 2 3"));
}

TEST(PGPEncode, NoHashPreferenceFailsWantingRipemd160) {
  EXPECT_EQ(errorOf("x", keyWithPreferences("AES128").armored),
            "openpgp: invalid argument: cannot encrypt because no candidate hash function is available "
            "(wanted RIPEMD-160)");
}

TEST(PGPEncode, NoCommonCipherFails) {
  EXPECT_EQ(errorOf("x", keyWithPreferences("TWOFISH SHA256").armored),
            "openpgp: invalid argument: cannot encrypt because recipient set shares no common algorithms");
}

TEST(PGPEncode, CipherIsCommonToAllRecipients) {
  GnuPG& gpg = keyring();
  const TestKey aes256 = keyWithPreferences("AES256 AES128 SHA512");
  const std::string both =
      gpg.ok("--armor --export " + aes256.fpr + " " + keyWithPreferences("AES256 CAST5 SHA512").fpr);
  const GpgRun run = gpg.decrypt(encrypt("x", both));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("DECRYPTION_INFO 2 9"));
}

// ---- Keys that cannot be encrypted to ----

TEST(PGPEncode, ExpiredOnlyEncryptionSubkeyNamesThePrimaryKey) {
  GnuPG& gpg = keyring();
  const auto tenDaysAgo = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - 10 * 86400;
  const std::string then = "--faked-system-time " + std::to_string(tenDaysAgo);
  const std::string fpr = gpg.generate("Old <old@example.org>", "rsa2048", then);
  gpg.addSubkey(fpr, "rsa2048", "1d", then);
  std::string keyId = fpr.substr(24);
  for (char& c : keyId) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  keyId.erase(0, keyId.find_first_not_of('0'));
  EXPECT_EQ(errorOf("x", gpg.exportPublic(fpr)), "openpgp: invalid argument: cannot encrypt a message to key id " +
                                                     keyId + " because it has no encryption keys");
}

TEST(PGPEncode, SigningOnlyKeyHasNoEncryptionKeys) {
  GnuPG& gpg = keyring();
  const std::string fpr = gpg.generate("Signer <signer@example.org>", "ed25519");
  EXPECT_THAT(errorOf("x", gpg.exportPublic(fpr)), HasSubstr("because it has no encryption keys"));
}

struct BadKeyFile {
  const char* name;
  std::string key;
  std::string error;
  std::string checkError = "";  // the start-up check's reason, when more telling than the encoder's
};

void PrintTo(const BadKeyFile& file, std::ostream* out) { *out << file.name; }

class UnusableKeyFile : public ::testing::TestWithParam<BadKeyFile> {};

TEST_P(UnusableKeyFile, FailsWithItsReason) {
  EXPECT_EQ(errorOf("x", GetParam().key), GetParam().error);
  const std::string& reason = GetParam().checkError.empty() ? GetParam().error : GetParam().checkError;
  EXPECT_EQ(mbox::PGPCheckKey(GetParam().key).error().message, reason);
}

const std::string kNoArmor = "openpgp: invalid argument: no armored data found";

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableKeyFile,
    ::testing::Values(BadKeyFile{"Empty", "", kNoArmor, "openpgp: the key file is empty"},
                      BadKeyFile{"Binary", std::string("\x99\x01\x0d\x04\x6b\x28\xee\x09\x01\x08\x00\xa7", 12),
                                 kNoArmor, "openpgp: the key is binary: give it ASCII-armored (gpg --armor --export)"},
                      BadKeyFile{"Text", "my key is on the keyserver\n", kNoArmor},
                      BadKeyFile{"BeginLineOnly", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n", kNoArmor},
                      BadKeyFile{"OtherBlockType",
                                 "-----BEGIN PGP MESSAGE-----\n\nhQEMA+Ab\n=abcd\n-----END PGP MESSAGE-----\n",
                                 "openpgp: invalid argument: expected public or private key block, got: PGP MESSAGE"},
                      BadKeyFile{"BlockWithoutKey",
                                 "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n\n=twTO\n-----END PGP PUBLIC KEY BLOCK-----",
                                 "openpgp: invalid argument: the key block holds no key"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PGPEncode, CutOffKeyFileFailsAsInvalidData) {
  const std::string cut = rsaKey().armored.substr(0, rsaKey().armored.size() / 2);
  EXPECT_THAT(errorOf("x", cut), HasSubstr("openpgp: invalid data: "));
}

TEST(PGPEncode, DamagedKeyPacketsFailAsInvalidData) {
  const std::string garbage(40, '\x42');
  EXPECT_THAT(errorOf("x", mbox::armor::encode("PGP PUBLIC KEY BLOCK", garbage)), HasSubstr("openpgp: invalid data: "));
}

TEST(PGPCheckKey, AcceptsAKeyThatCanBeEncryptedTo) { EXPECT_TRUE(mbox::PGPCheckKey(curveKey().armored)); }

TEST(PGPCheckKey, RefusesASecretKeyThatCouldEncrypt) {
  const std::string secret = keyring().exportSecret(curveKey().fpr);
  ASSERT_TRUE(mbox::PGPEncode("x", secret));
  const auto checked = mbox::PGPCheckKey(secret);
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error().message, HasSubstr("give the public key"));
}

// ---- Armor ----

TEST(PGPEncode, ArmorHasTheExactShape) {
  const std::string message = encrypt(std::string(3000, 'a'), rsaKey().armored);
  const std::string head = "-----BEGIN PGP MESSAGE-----\nVersion: OpenPGP\n\n";
  const std::string tail = "-----END PGP MESSAGE-----";
  ASSERT_TRUE(message.starts_with(head));
  ASSERT_TRUE(message.ends_with("\n" + tail));
  std::vector<std::string> lines;
  std::istringstream body(message.substr(head.size(), message.size() - head.size() - tail.size()));
  for (std::string line; std::getline(body, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3U);
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64U) << "line " << i;
  EXPECT_GT(lines[lines.size() - 2].size(), 0U);
  EXPECT_LE(lines[lines.size() - 2].size(), 64U);
  const std::string& crc = lines.back();
  ASSERT_EQ(crc.size(), 5U);
  EXPECT_EQ(crc[0], '=');
  const auto block = mbox::armor::find(message);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "PGP MESSAGE");
  EXPECT_TRUE(mbox::armor::decode(*block).has_value());
}

TEST(Armor, Crc24MatchesTheReferenceValues) {
  EXPECT_EQ(mbox::armor::crc24(""), 0xB704CEU);
  EXPECT_EQ(mbox::armor::crc24("123456789"), 0x21CF02U);
}

TEST(Armor, EncodesExactly) {
  EXPECT_EQ(mbox::armor::encode("PGP MESSAGE", "\x01\x02\x03\x04"),
            "-----BEGIN PGP MESSAGE-----\nVersion: OpenPGP\n\nAQIDBA==\n=" + std::string("eHjN") +
                "\n-----END PGP MESSAGE-----");
}

TEST(Armor, RoundTripsEveryLengthAroundALineBreak) {
  for (std::size_t n = 44; n <= 52; ++n) {
    std::string data(n, '\0');
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 37);
    const std::string armored = mbox::armor::encode("PGP MESSAGE", data);
    const auto block = mbox::armor::find(armored);
    ASSERT_TRUE(block);
    EXPECT_EQ(mbox::armor::decode(*block).value_or("?"), data) << n;
  }
}

struct ArmorCase {
  const char* name;
  std::string text;
  std::string result;  // the bytes, or the error text
};

void PrintTo(const ArmorCase& armor, std::ostream* out) { *out << armor.name; }

class ArmorReader : public ::testing::TestWithParam<ArmorCase> {};

TEST_P(ArmorReader, ReadsOrRefuses) {
  const auto block = mbox::armor::find(GetParam().text);
  ASSERT_TRUE(block);
  const auto data = mbox::armor::decode(*block);
  EXPECT_EQ(data ? *data : data.error().message, GetParam().result);
}

// "AQIDBA==" holds 01 02 03 04, whose checksum is "=eHjN".
INSTANTIATE_TEST_SUITE_P(
    Blocks, ArmorReader,
    ::testing::Values(ArmorCase{"Plain", "-----BEGIN X-----\n\nAQID\nBA==\n=eHjN\n-----END X-----\n",
                                "\x01\x02\x03\x04"},
                      ArmorCase{"HeadersAndCrLf",
                                "junk\r\n-----BEGIN X-----\r\nVersion: 1\r\nComment: a: "
                                "b\r\n\r\nAQIDBA==\r\n=eHjN\r\n-----END X-----\r\nafter",
                                "\x01\x02\x03\x04"},
                      ArmorCase{"NoChecksum", "-----BEGIN X-----\n\nAQIDBA==\n-----END X-----", "\x01\x02\x03\x04"},
                      ArmorCase{"ChecksumMismatch", "-----BEGIN X-----\n\nAQIDBA==\n=eHjO\n-----END X-----",
                                "openpgp: invalid data: armor checksum mismatch"},
                      ArmorCase{"MalformedChecksum", "-----BEGIN X-----\n\nAQIDBA==\n=eHj\n-----END X-----",
                                "openpgp: invalid data: malformed armor checksum"},
                      ArmorCase{"BadBase64Character", "-----BEGIN X-----\n\nAQ*DBA==\n=eHjN\n-----END X-----",
                                "openpgp: invalid data: armor body is not valid base64"},
                      ArmorCase{"BadBase64Length", "-----BEGIN X-----\n\nAQIDBA=\n=eHjN\n-----END X-----",
                                "openpgp: invalid data: armor body is not valid base64"},
                      ArmorCase{"PaddingInside", "-----BEGIN X-----\n\nAQ==BA==\n=eHjN\n-----END X-----",
                                "openpgp: invalid data: armor body is not valid base64"},
                      ArmorCase{"CutOff", "-----BEGIN X-----\n\nAQIDBA==\n",
                                "openpgp: invalid data: armor ends without its end line"},
                      ArmorCase{"OtherEndLine", "-----BEGIN X-----\n\nAQIDBA==\n=eHjN\n-----END Y-----",
                                "openpgp: invalid data: armor end line does not match its begin line"},
                      ArmorCase{"DataAfterChecksum", "-----BEGIN X-----\n\nAQID\n=eHjN\nBA==\n-----END X-----",
                                "openpgp: invalid data: armor checksum is not followed by the end line"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Armor, FindsTheFirstBlockWithAHeaderSection) {
  const auto block =
      mbox::armor::find("-----BEGIN A-----\nnot a header\n-----BEGIN B-----\n\nAQIDBA==\n-----END B-----");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "B");
  EXPECT_FALSE(mbox::armor::find("no armor here\n-----BEGIN -----\n\n"));
}

}  // namespace
