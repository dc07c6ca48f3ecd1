// Reference for the page vault's vectors, built only on libargon2, OpenSSL's
// HKDF and libsodium's XChaCha20-Poly1305, so the page code is checked
// against independent implementations.
//   vault_vectors write <file>   writes the vectors
//   vault_vectors check <file>   recomputes them and compares with the file
#include <argon2.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The first two labels draw separate keys from one Argon2 result, and the other two tie a sealed
// blob to its purpose. Changing one changes the vectors built with it, so the page code must use
// the same bytes.
const std::string kAuthLabel = "vxr-auth-v1";
const std::string kKekLabel = "vxr-vault-kek-v1";
const std::string kVaultKeyAad = "vxr-vault-key-v1";
const std::string kEntryAad = "vxr-vault-entry-v1";

Bytes from_hex(const std::string& hex) {
  Bytes out(hex.size() / 2);
  size_t len = 0;
  // Text that doesn't decode completely throws, so no vector is built from a shortened key.
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 ||
      len != out.size())
    throw std::runtime_error("bad hex: " + hex);
  return out;
}

std::string to_hex(const Bytes& b) {
  // sodium_bin2hex also writes a NUL, so 32 bytes need room for 65 characters. pop_back then drops
  // it.
  std::string out(b.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), b.data(), b.size());
  out.pop_back();
  return out;
}

std::string b64url(const Bytes& b) {
  std::string out(sodium_base64_ENCODED_LEN(b.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

// Stored salts may carry non-zero unused bits in their last character, which
// libsodium refuses; OpenSSL's block decoder ignores them.
Bytes b64url_lenient(std::string text) {
  // EVP_DecodeBlock knows only the standard alphabet, so the two url-safe characters are mapped
  // back first.
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // The decoder wants whole groups of four and counts padding as zero bytes, so the pad is taken
  // off its result. A salt of 22 characters gets 2 pad characters, decodes to 18 bytes and is cut
  // to 16.
  const size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  Bytes out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("bad base64url");
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// No salt parameter is passed, so HKDF uses its default, a block of zero bytes. The info label is
// the only thing that separates keys drawn from the same input.
Bytes hkdf_sha256(const Bytes& ikm, const std::string& info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be released at once.
  EVP_KDF_free(kdf);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(32);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  // Freed before the result is checked, so the throw below doesn't leak it.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) throw std::runtime_error("HKDF failed");
  return out;
}

struct Keys {
  std::string auth_key;
  Bytes kek;
};

// Hashes the password bytes as they come, so the caller must pass the NFC form. libargon2 takes
// the passes before the memory, the reverse of the order of m and t here.
Keys derive(const std::string& password_nfc, const Bytes& salt, std::uint32_t m, std::uint32_t t, std::uint32_t p) {
  Bytes master(32);
  if (argon2id_hash_raw(t, m, p, password_nfc.data(), password_nfc.size(), salt.data(), salt.size(), master.data(),
                        master.size()) != ARGON2_OK)
    throw std::runtime_error("argon2id failed");
  Keys keys{b64url(hkdf_sha256(master, kAuthLabel)), hkdf_sha256(master, kKekLabel)};
  // Both keys are drawn by now, so the master key is wiped before its memory is released.
  sodium_memzero(master.data(), master.size());
  return keys;
}

// The blob is a version byte of 1, the 24-byte nonce, the ciphertext and a 16-byte tag, so 32
// bytes of plaintext make 73. The nonce must have 24 bytes and the key 32. The version byte isn't
// part of the authenticated data.
Bytes seal_raw(const Bytes& key, const Bytes& plain, const std::string& aad, const Bytes& nonce) {
  Bytes blob(1 + 24 + plain.size() + 16);
  blob[0] = 1;
  std::copy(nonce.begin(), nonce.end(), blob.begin() + 1);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + 25, &len, plain.data(), plain.size(),
                                             reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
                                             nullptr, nonce.data(), key.data());
  return blob;
}

std::string seal(const Bytes& key, const Bytes& plain, const std::string& aad, const Bytes& nonce) {
  return b64url(seal_raw(key, plain, aad, nonce));
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Makes recognisable, repeatable bytes: 32 bytes from 0xa0 run up to 0xbf. Values past 0xff wrap
// to 0.
Bytes counting(size_t n, std::uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// Only the NFC form is derived. The decomposed form is recorded when given, so that the page can
// show it normalises to the same keys. The costs in the JSON must equal those passed to derive.
json derive_vector(const std::string& nfc, const std::string& nfd, const std::string& salt_text) {
  const Bytes salt = b64url_lenient(salt_text);
  const Keys k = derive(nfc, salt, 65536, 3, 1);
  json v = {{"password", nfc},
            {"kdf", {{"alg", "argon2id"}, {"m", 65536}, {"t", 3}, {"p", 1}, {"salt", salt_text}}},
            {"salt_hex", to_hex(salt)},
            {"auth_key", k.auth_key},
            {"kek_hex", to_hex(k.kek)}};
  if (!nfd.empty()) v["password_decomposed"] = nfd;
  return v;
}

// Every key, nonce and salt is fixed, so each run gives the same result, which check mode relies
// on. The closing "e" of the first password is written \x65 because a plain e after \xA9 would be
// read as part of that escape.
json vectors() {
  json out;
  out["labels"] = {{"auth", kAuthLabel}, {"kek", kKekLabel}, {"vault_key_aad", kVaultKeyAad}, {"entry_aad", kEntryAad}};
  // The fixed salt of the in-page test service: its last character carries unused bits.
  out["derive"] = json::array({
      derive_vector("Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9\x65", "Cafe\xCC\x81 cre\xCC\x80me bru\xCC\x82le\xCC\x81\x65",
                    "Tq3vXw8LpN2rKd6yHs0mBe"),
      derive_vector("correct horse battery staple", "", "AAECAwQFBgcICQoLDA0ODw"),
  });

  // Taken from the first derive vector, so the wrap vector continues that chain from password to
  // vault key.
  const Bytes kek = from_hex(out["derive"][0]["kek_hex"].get<std::string>());
  const Bytes vault_key = counting(32, 0xa0);
  const Bytes wrap_nonce = counting(24, 0x10);
  out["wrap"] = {{"kek_hex", to_hex(kek)},
                 {"vault_key_hex", to_hex(vault_key)},
                 {"nonce_hex", to_hex(wrap_nonce)},
                 {"wrapped", seal(kek, vault_key, kVaultKeyAad, wrap_nonce)}};

  const std::string device_id = "123456789";
  const std::string plain = R"({"password":"p\u00e4ss w\u00f6rd","quality":"best"})";
  const json secret = json::parse(plain);
  const std::string plain_text = secret.dump(-1, ' ', false);  // UTF-8, members in order
  const Bytes entry_nonce = counting(24, 0x40);
  out["entry"] = {{"vault_key_hex", to_hex(vault_key)},
                  {"device_id", device_id},
                  {"secret", secret},
                  {"plaintext", plain_text},
                  {"nonce_hex", to_hex(entry_nonce)},
                  {"blob", seal(vault_key, bytes_of(plain_text), kEntryAad + ":" + device_id, entry_nonce)}};

  // Blobs every opener must refuse as "bad_format" although their tags are sound.
  Bytes v2 = seal_raw(vault_key, bytes_of("{}"), "x", entry_nonce);
  // Changed after sealing. The tag doesn't cover this byte, so only a check of the version itself
  // can refuse the blob.
  v2[0] = 2;
  Bytes short40 = seal_raw(vault_key, {}, "x", entry_nonce);
  // An empty plaintext makes 1 + 24 + 16 = 41 bytes, the shortest complete blob. Dropping one
  // leaves 40.
  short40.pop_back();
  // The two unwrap blobs decrypt correctly, so the opener has to check that the key inside is 32
  // bytes long.
  out["bad_format"] = json::array({
      {{"name", "version 2"}, {"op", "open"}, {"key_hex", to_hex(vault_key)}, {"aad", "x"}, {"blob", b64url(v2)}},
      {{"name", "40 bytes"}, {"op", "open"}, {"key_hex", to_hex(vault_key)}, {"aad", "x"}, {"blob", b64url(short40)}},
      {{"name", "unwrapped key of 31 bytes"}, {"op", "unwrap"}, {"key_hex", to_hex(kek)},
       {"blob", seal(kek, counting(31, 1), kVaultKeyAad, wrap_nonce)}},
      {{"name", "unwrapped key of 33 bytes"}, {"op", "unwrap"}, {"key_hex", to_hex(kek)},
       {"blob", seal(kek, counting(33, 1), kVaultKeyAad, wrap_nonce)}},
  });
  // The counterpart to the 40-byte case: a complete blob of 41 bytes that holds no plaintext.
  out["empty"] = {{"key_hex", to_hex(vault_key)}, {"aad", "x"}, {"blob", seal(vault_key, {}, "x", entry_nonce)}};
  return out;
}

}  // namespace

// Exits with 0 on success, 1 when the vectors differ or something throws, and 2 on wrong usage or
// if libsodium can't start.
int main(int argc, char** argv) {
  if (argc != 3 || sodium_init() < 0) {
    std::cerr << "usage: vault_vectors write|check <file>\n";
    return 2;
  }
  const std::string mode = argv[1];
  try {
    // Computed before the file is opened, so a failing derivation doesn't leave a truncated file
    // behind in write mode.
    const json now = vectors();
    if (mode == "write") {
      std::ofstream(argv[2]) << now.dump(2) << '\n';
      return 0;
    }
    std::ifstream in(argv[2]);
    const json stored = json::parse(in);
    // Compares parsed values, so indentation and member order in the file don't matter. The diff
    // printed below lists the steps from the stored vectors to the computed ones.
    if (stored != now) {
      std::cerr << "vault vectors differ from the reference:\n" << json::diff(stored, now).dump(2) << '\n';
      return 1;
    }
    std::cout << "vault vectors match the reference\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "vault_vectors: " << e.what() << '\n';
    return 1;
  }
}
