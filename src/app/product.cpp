#include "app/product.h"

#include <fmt/format.h>

namespace vxr::app {

WindowSpec main_window_spec() {
  WindowSpec w;
  w.label = "main";
  w.page = "/index.html";
  w.title = std::string(kBrand);
  w.width = 920;
  w.height = 640;
  w.min_width = 720;
  w.min_height = 520;
  return w;
}

std::string content_security_policy(const std::vector<std::string>& script_digests,
                                    bool test_instance) {
  std::string script_src = "'self'";
  for (const auto& d : script_digests) script_src += " " + d;
  std::string connect = fmt::format(
      "'self' ipc: http://ipc.localhost wss://{} https://{}/api/ wss://{} https://{}/remote/api/",
      kPrimaryHost, kPrimaryHost, kSecondHost, kSecondHost);
  if (test_instance) connect += " ws://127.0.0.1:*";
  const std::pair<std::string_view, std::string> directives[] = {
      {"default-src", "'self'"},
      {"script-src", script_src},
      {"style-src", "'self'"},
      {"font-src", "'self'"},
      {"img-src", "'self' data: blob:"},
      {"media-src", "'self' blob:"},
      {"connect-src", connect},
      {"object-src", "'none'"},
      {"base-uri", "'none'"},
      {"form-action", "'none'"},
  };
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{} {}", name, sources);
  }
  return out;
}

}  // namespace vxr::app
