/*
 * Sorts one viewer message by its type and the permission set alone, keeping no state. The visit
 * in gate fixes the type at compile time, needed maps it to the flag that must be set, and
 * kNoticed picks the refusals that are logged instead of silent.
 */
#include "session/gates.h"

#include <type_traits>

namespace vxr::core::session {

namespace {

namespace vm = proto::viewer_msg;

// Pointer moves and releases are absent, so their refusal is silent while a refused press or wheel
// turn leaves a trace.
template <class T>
constexpr bool kNoticed = std::is_same_v<T, vm::Mb> || std::is_same_v<T, vm::Wh> ||
                          std::is_same_v<T, vm::Kd>;

// The permission a message needs once authorised; none when always accepted.
template <class T>
const bool* needed(const proto::Perm& p) {
  // The result points into `p`, so it is valid only as long as the caller's permission set.
  if constexpr (std::is_same_v<T, vm::Mm> || std::is_same_v<T, vm::Mb> ||
                std::is_same_v<T, vm::Wh> || std::is_same_v<T, vm::Kd> ||
                std::is_same_v<T, vm::Ku> || std::is_same_v<T, vm::Cad> ||
                std::is_same_v<T, vm::ResizeRequest> || std::is_same_v<T, vm::Wallpaper>) {
    return &p.input;
  } else if constexpr (std::is_same_v<T, vm::Clip>) {
    return &p.clipboard;
  } else if constexpr (std::is_same_v<T, vm::Diag>) {
    return &p.diag;
  } else if constexpr (std::is_same_v<T, vm::FilesOffer>) {
    return &p.files;
  } else {
    return nullptr;
  }
}

}  // namespace

Gate gate(const std::optional<proto::Perm>& perm, const proto::ViewerMsg& msg) {
  return std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        constexpr bool auth = std::is_same_v<T, vm::Hello> || std::is_same_v<T, vm::Pake>;
        if (!perm) {
          if constexpr (auth) return Gate::Accept;
          return kNoticed<T> ? Gate::Notice : Gate::Drop;
        }
        if constexpr (auth) {
          return Gate::Drop;
        } else {
          const bool* p = needed<T>(*perm);
          // A null pointer means no permission is needed, so a message type not listed in needed
          // is accepted here.
          if (!p || *p) return Gate::Accept;
          if constexpr (std::is_same_v<T, vm::FilesOffer>) return Gate::Refuse;
          return kNoticed<T> ? Gate::Notice : Gate::Drop;
        }
      },
      msg.body);
}

}  // namespace vxr::core::session
