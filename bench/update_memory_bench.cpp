// What the updater holds in memory while it takes a package: a plain
// program, run by bench/update_memory.sh under /usr/bin/time -v.
//
//   update_memory_bench prepare DIR
//       writes DIR/p.tar.gz (an installable package of just under 256 MiB,
//       the updater's limit), DIR/key (the public key's text) and its two
//       signatures, DIR/prehashed.minisig and DIR/legacy.minisig (the form
//       that signs the package itself)
//   update_memory_bench download URL DIR FORM
//       the updater's download of URL (to a file), its signature check in
//       FORM (prehashed or legacy) and its look into the package, as an
//       update job runs them; prints what came of it
#include "updater/release.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vxr::app::updater;

constexpr size_t kBlob = (size_t{256} << 20) - (size_t{256} << 10);

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating zero
  return out;
}

// A gzip'd tar of the install tree, its payload random (it does not shrink).
std::string make_package() {
  std::string blob(kBlob, '\0');
  randombytes_buf(blob.data(), blob.size());
  std::string out(kBlob + (size_t{4} << 20), '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  auto add = [&](const char* path, mode_t type, int perm, const std::string& data) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path);
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, perm);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    if (!data.empty()) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  };
  add("bin", AE_IFDIR, 0755, "");
  add("bin/vexlin-remote", AE_IFREG, 0755, "#!/bin/sh\necho vexlin-remote 0.1.13\n");
  add("share", AE_IFDIR, 0755, "");
  add("share/vexlin-remote", AE_IFDIR, 0755, "");
  add("share/vexlin-remote/VERSION", AE_IFREG, 0644, "0.1.13\n");
  add("share/vexlin-remote/payload", AE_IFREG, 0644, blob);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// A minisign signature file: "ED" signs the BLAKE2b-512 hash, "Ed" the
// message itself; the global signature covers the signature and comment.
std::string signature_file(const std::string& algorithm, const std::string& id, const unsigned char* sk,
                           const std::string& message) {
  std::string signed_part = message;
  if (algorithm == "ED") {
    signed_part.assign(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(signed_part.data()), signed_part.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr, 0);
  }
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), sk);
  const std::string comment = "timestamp:1";
  const std::string both = sig + comment;
  std::string global(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(global.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(both.data()), both.size(), sk);
  return "untrusted comment: bench\n" + base64(algorithm + id + sig) + "\ntrusted comment: " + comment + "\n" +
         base64(global) + "\n";
}

int prepare(const fs::path& dir) {
  fs::create_directories(dir);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  const std::string id = "benchkey";
  const std::string package = make_package();
  std::ofstream(dir / "p.tar.gz", std::ios::binary) << package;
  std::ofstream(dir / "key") << "untrusted comment: bench key\n"
                             << base64("Ed" + id + std::string(reinterpret_cast<char*>(pk), sizeof pk)) << "\n";
  std::ofstream(dir / "prehashed.minisig") << signature_file("ED", id, sk, package);
  std::ofstream(dir / "legacy.minisig") << signature_file("Ed", id, sk, package);
  std::cout << "package of " << package.size() << " B in " << dir.string() << "\n";
  return 0;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int download(const std::string& url, const fs::path& dir, const std::string& form) {
  LinuxUpdaterConfig cfg;
  cfg.public_key = slurp(dir / "key");
  cfg.running_version = "0.1.12";
  cfg.download_dir = dir;
  auto updater = make_linux_updater(cfg);
  if (!updater) {
    std::cerr << updater.error() << "\n";
    return 1;
  }
  const Update update{"0.1.13", url, slurp(dir / (form + ".minisig"))};
  auto got = (*updater)->download(update, {});
  if (!got) {
    std::cerr << form << ": " << got.error() << "\n";
    return 1;
  }
  std::cout << form << ": " << got->size() << " B downloaded, signature and package accepted\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "prepare") return prepare(args[1]);
  if (args.size() == 4 && args[0] == "download") return download(args[1], args[2], args[3]);
  std::cerr << "usage: update_memory_bench prepare DIR | download URL DIR prehashed|legacy\n";
  return 2;
}
