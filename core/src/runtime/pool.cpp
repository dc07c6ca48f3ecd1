/*
 * Rethrows a captured exception to read its text, then logs and returns it.
 */
#include "runtime/pool.h"

#include "log/log.h"

namespace vxr::core::runtime::detail {

std::string blocking_failure(std::exception_ptr e) {
  // Kept when the exception does not derive from std::exception.
  std::string text = "nieznany wyjatek";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
  }
  log::error("vxr_core::runtime", "praca blokujaca: wyjatek: {}", text);
  return text;
}

}  // namespace vxr::core::runtime::detail
