/*
 * Turns the updater's options into one request for the shared HTTP client, and the client's error
 * kinds into texts for the update log.
 */
#include "updater/http.h"

#include <fmt/format.h>

namespace vxr::app::updater::http {

std::expected<Response, std::string> get(const std::string& url, const Options& options) {
  http_client::Request req;
  req.url = url;
  req.headers = options.headers;
  req.max_redirects = 5;
  req.connect_timeout = options.connect_timeout;
  req.total_timeout = options.total_timeout;
  req.max_body = options.max_body;
  req.refuse_announced = true;
  req.body_fd = options.body_fd;
  req.on_chunk = options.on_chunk;
  auto r = http_client::perform(req);
  if (!r) {
    using Kind = http_client::Error::Kind;
    // There is no default, so a new error kind needs its own return here: past this switch `r` is
    // read as a success.
    switch (r.error().kind) {
      case Kind::Unavailable:
      case Kind::NoMemory: return std::unexpected(std::string("libcurl: brak pamięci"));
      case Kind::TooLarge:
        return std::unexpected(fmt::format("przesyłanie przerwane: odpowiedź większa niż {} B", options.max_body));
      case Kind::Write: return std::unexpected(fmt::format("zapis pobieranej paczki: {}", r.error().detail));
      case Kind::Transfer: return std::unexpected(r.error().detail);
    }
  }
  // The body is moved out to avoid copying it; the status is passed on without being judged.
  return Response{r->status, std::move(r->content_type), std::move(r->body), r->received};
}

}  // namespace vxr::app::updater::http
