// The wss connection: Beast's WebSocket over OpenSSL.
#include "signal/ws_connection.h"

#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vxr::core::signal::detail {
namespace {

std::string ssl_error_text(const boost::system::error_code& ec, SSL* ssl_handle) {
  long verify = SSL_get_verify_result(ssl_handle);
  // A failed certificate check says more than the general handshake error, so its reason wins;
  // with X509_V_OK, as after a dropped connection, the text of `ec` is used.
  if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
  return ec.message();
}

}  // namespace

runtime::Task<std::expected<void, std::string>> tls_handshake(TlsWs& ws, const Endpoint& ep, const bool& aborted) {
  auto& tls = ws.next_layer();
  // SNI carries names only, never address literals.
  if (!address_literal(ep.host) && !SSL_set_tlsext_host_name(tls.native_handle(), ep.host.c_str())) {
    co_return std::unexpected("tls: nie mozna ustawic nazwy serwera");
  }
  // Verification is set on this stream, before the handshake, so it applies whatever mode the
  // supplied context carries.
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(ep.host));
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, as_tuple_awaitable);
  // abort() closes the socket, which also ends the handshake with an error, so the flag is tested
  // first to report the abort instead.
  if (aborted) co_return std::unexpected("przerwano");
  if (hec) co_return std::unexpected("tls: " + ssl_error_text(hec, tls.native_handle()));
  co_return std::expected<void, std::string>{};
}

std::shared_ptr<Connection> make_tls(runtime::Executor strand, Endpoint ep, std::shared_ptr<ssl::context> tls) {
  // The reference is taken before `tls` is moved from; the context itself stays put, kept alive by
  // the connection's tls_ member.
  auto& ctx = *tls;
  return std::make_shared<WsConnection<TlsWs>>(strand, std::move(ep), std::move(tls), ctx);
}

}  // namespace vxr::core::signal::detail
