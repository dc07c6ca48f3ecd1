#include "session/watch_clipboard.h"

#include "clip/clipxfer_files.h"
#include "png/png.h"
#include "log/log.h"
#include "runtime/pool.h"
#include "text.h"

namespace vxr::core::session {

namespace cs = clipsession;
using proto::HostMsg;

namespace {

runtime::Task<void> picture_stage(const cs::ClipStatePtr& clip) {
  if (!clip->perm().clipboard) co_return;
  auto& pool = *clip->env().pool;
  const uint64_t generation = clip->image_generation();
  auto read = [p = clip->clipboard()] { return p->clipboard_image(); };
  auto reading = runtime::run_blocking(pool, std::move(read));
  auto image = co_await std::move(reading);
  if (!image || !*image) co_return;
  const auto& img = **image;
  if (clip->record_image(clipxfer::image_fingerprint(img.width, img.height, img.rgba), generation)) co_return;
  auto encode = [&img] {
    return png::png_encode(static_cast<uint32_t>(img.width), static_cast<uint32_t>(img.height),
                                img.rgba);
  };
  auto encoding = runtime::run_blocking(pool, std::move(encode));
  auto png = co_await std::move(encoding);
  if (!png || !*png) co_return;
  if ((*png)->size() > clipxfer::kMaxImageBytes) {
    log::info(cs::kLogTarget, "schowek: obraz {} B ponad limit - pomijam", (*png)->size());
    co_return;
  }
  if (auto sent = co_await clip->send_picture(std::move(**png)); !sent) {
    log::debug(cs::kLogTarget, "schowek: wysylanie obrazu: {}", sent.error());
  }
}

// A text that fits goes as "clip"; a longer one within the text limit as a
// "text" blob to a viewer that takes those. What cannot be carried is logged
// and told to the host's user; the session goes on.
runtime::Task<void> text_stage(const clip::DataChannelPtr& control, ClipShared& s, std::string text) {
  const cs::ClipStatePtr clip = s.clip;
  const size_t bytes = text.size();
  std::optional<std::string> why;
  if (cs::utf16_units(text) > cs::kMaxTextUnits) {
    why = "too_long";
  } else if (auto msg = HostMsg{HostMsg::Clip{text}}.to_json(); msg.size() <= proto::kMaxChannelMessage) {
    (void)co_await control->send_text(std::move(msg));
    co_return;
  } else if (s.viewer_takes_text) {
    auto sent = co_await clip->send_text(std::move(text));
    if (sent) co_return;
    log::debug(cs::kLogTarget, "schowek: wysylanie tekstu: {}", sent.error());
    why = "not_sent";
  } else {
    why = "not_sent";
  }
  if (*why == "too_long") {
    log::warn(cs::kLogTarget, "schowek: tekst {} B ponad limit {} znakow - pomijam", bytes,
              cs::kMaxTextUnits);
  } else {
    log::warn(cs::kLogTarget, "schowek: tekst {} B ponad limit kanalu {} B - pomijam", bytes,
              proto::kMaxChannelMessage);
  }
  clip->note_files(clip->next_id(), "from_host", "text", {}, 0, bytes, *why);
}

runtime::Task<void> one_pass(const clip::DataChannelPtr& control, const std::shared_ptr<ClipShared>& s) {
  // Held for the pass: the session lets go of its clipboard state as it ends.
  const cs::ClipStatePtr clip = s->clip;
  if (!clip) co_return;
  auto perm = clip->perm();
  const uint64_t generation = clip->file_generation();
  auto list = [p = s->platform->clipboard()] { return p->clipboard_files(); };
  auto listing = runtime::run_blocking(*clip->env().pool, std::move(list));
  auto listed = co_await std::move(listing);
  auto files = listed && *listed ? std::move(**listed) : std::vector<std::string>{};
  if (!files.empty()) {
    if (!clip->record_file_list(files, generation)) co_return;
    if (!perm.clipboard && !perm.files && !perm.files_from_host) co_return;
    co_await clip->offer_host_files(std::move(files), perm);
    co_return;
  }
  clip->clear_file_list(generation);
  if (!clip->perm().clipboard) co_return;
  const uint64_t text_generation = s->text_generation;
  auto read = [p = s->platform->clipboard()] { return p->clipboard_text(); };
  auto reading = runtime::run_blocking(*clip->env().pool, std::move(read));
  auto read_text = co_await std::move(reading);
  // A read that met a put of the viewer's text may have seen the pasteboard
  // before it: the put's text is what it holds.
  if (!read_text || !s->text_read_current(text_generation)) co_return;
  // An empty copy is no text, as on the viewer: the other side keeps its own.
  if (auto& text = *read_text; text && !text->empty()) {
    if (s->last_text == *text) co_return;
    s->last_text = *text;
    co_await text_stage(control, *s, std::move(*text));
    co_return;
  }
  co_await picture_stage(clip);
}

}  // namespace

void ClipShared::queue_viewer_text(std::string text) {
  if (text_puts_end) return;
  last_text = text;
  ++text_generation;
  ++text_putting;
  texts_to_put.push_back(std::move(text));
  if (text_wake) text_wake->notify();
}

void ClipShared::take_viewer_blob_text(std::string text) {
  if (text.empty() || !crypto::text::valid_utf8(text) || cs::utf16_units(text) > cs::kMaxTextUnits) {
    log::info(cs::kLogTarget, "schowek: tekst {} B od podgladu odrzucony", text.size());
    return;
  }
  queue_viewer_text(std::move(text));
}

runtime::Task<void> put_viewer_texts(std::shared_ptr<ClipShared> s, runtime::BlockingPool& pool) {
  s->text_wake = runtime::make_waker(co_await asio::this_coro::executor);
  for (;;) {
    while (!s->texts_to_put.empty()) {
      auto put = [p = s->platform->clipboard(), text = std::move(s->texts_to_put.front())] {
        p->set_clipboard_text(text);
      };
      s->texts_to_put.pop_front();
      auto putting = runtime::run_blocking(pool, std::move(put));
      co_await std::move(putting);
      ++s->text_generation;
      --s->text_putting;
    }
    if (s->text_puts_end) break;
    co_await s->text_wake->wait();
  }
  s->text_wake.reset();
}

runtime::Task<void> watch_clipboard(clip::DataChannelPtr control, std::shared_ptr<ClipShared> shared) {
  const auto clock = shared->clip->env().clock;
  // Ticks that fall due during a long pass are caught up, not skipped.
  auto next = clock->now();
  while (!shared->closed) {
    co_await runtime::sleep_until(*clock, next);
    next += std::chrono::seconds(1);
    if (shared->closed) break;
    co_await one_pass(control, shared);
  }
}

}  // namespace vxr::core::session
