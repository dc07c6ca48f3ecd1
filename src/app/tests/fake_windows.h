// A window layer in memory for the application's unit tests: records every
// request in order and keeps the set of open labels.
#pragma once

#include "app/app.h"

#include <algorithm>
#include <expected>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace vxr::test {

class FakeWindows : public app::Windows {
 public:
  struct Emitted {
    std::string name, payload;
    std::optional<std::string> label;
  };

  std::vector<std::string> labels() const override {
    std::lock_guard l(m_);
    return labels_;
  }
  std::expected<void, std::string> open(app::WindowSpec spec) override {
    std::lock_guard l(m_);
    if (std::find(labels_.begin(), labels_.end(), spec.label) != labels_.end()) {
      if (spec.focus) log_.push_back("focus " + spec.label);
      return {};
    }
    if (open_failure) {
      log_.push_back("open failed " + spec.label);
      return std::unexpected(*open_failure);
    }
    labels_.push_back(spec.label);
    specs_.push_back(spec);
    log_.push_back((spec.focus ? "open focused " : "open unfocused ") + spec.label + " " + spec.page);
    return {};
  }
  void show(std::string_view l) override { note("show", l); }
  void hide(std::string_view l) override { note("hide", l); }
  void unminimize(std::string_view l) override { note("unminimize", l); }
  void focus(std::string_view l) override { note("focus", l); }
  void set_title(std::string_view l, std::string t) override { note("title " + t, l); }
  void close_all_but_main() override {
    std::lock_guard lock(m_);
    std::erase_if(labels_, [](const std::string& s) { return s != "main"; });
  }
  void emit(std::string name, std::string payload, std::optional<std::string> label) override {
    std::lock_guard l(m_);
    log_.push_back("emit " + name);
    emitted_.push_back({std::move(name), std::move(payload), std::move(label)});
  }

  // Set: every new window fails with this text.
  std::optional<std::string> open_failure;

  void add(std::string label) {
    std::lock_guard l(m_);
    labels_.push_back(std::move(label));
  }
  std::vector<std::string> log() const {
    std::lock_guard l(m_);
    return log_;
  }
  std::vector<Emitted> emitted() const {
    std::lock_guard l(m_);
    return emitted_;
  }
  std::vector<app::WindowSpec> specs() const {
    std::lock_guard l(m_);
    return specs_;
  }

 private:
  void note(std::string what, std::string_view label) {
    std::lock_guard l(m_);
    log_.push_back(what + " " + std::string(label));
  }
  mutable std::mutex m_;
  std::vector<std::string> labels_;
  std::vector<std::string> log_;
  std::vector<Emitted> emitted_;
  std::vector<app::WindowSpec> specs_;
};

}  // namespace vxr::test
