// Throw-away certificate authorities for TLS tests: a fresh CA key and
// certificate, and a server certificate it signs, made in memory at test
// time. Nothing is written to disk and nothing is trusted outside the test
// that uses them.
#pragma once

#include <string>
#include <vector>

namespace vxr::test {

struct TestCa {
  std::string ca_pem;    // the CA certificate, to be trusted by the client under test
  std::string cert_pem;  // the server certificate, signed by the CA
  std::string key_pem;   // the server's private key
};

// A new CA (P-256, valid from an hour ago for a day) and a server
// certificate for `names`: each entry is a DNS name or an IPv4/IPv6 literal
// and becomes one subject alternative name. Throws std::runtime_error when
// OpenSSL fails, which only a broken installation does.
TestCa make_test_ca(const std::vector<std::string>& names = {"localhost", "127.0.0.1"});

}  // namespace vxr::test
