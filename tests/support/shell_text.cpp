/*
 * Collects a command's piped output into one string, and wraps libsodium's encoder to produce
 * base64 text.
 */
#include "shell_text.h"

#include <sodium.h>

#include <cstdio>

namespace vxr::test {

std::string run_shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string base64(const std::string& bytes) {
  // libsodium's length includes the closing NUL: 3 bytes need 5 characters here, 4 of them text.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL the size above counts
  return out;
}

}  // namespace vxr::test
