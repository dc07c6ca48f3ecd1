/*
 * Keeps log messages in memory so that tests can search them while other threads go on logging.
 * One sink serves the whole program: install_log_capture() registers it, and the queries read
 * copies of its lines taken under its mutex. Nothing is collected before that registration.
 */
#include "log_capture.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <mutex>

namespace vxr::test {
namespace {

core::log::Level from_spdlog(spdlog::level::level_enum l) {
  using core::log::Level;
  switch (l) {
    case spdlog::level::err: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    default: return Level::Trace;
  }
}

class MemorySink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex_);
    // The message only views text owned by the logging call, so both parts are copied. The payload
    // is the bare text without time or level, which lets tests compare it exactly.
    lines_.push_back({from_spdlog(msg.level), std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush() override {}
  // Lines are stored unformatted, so patterns and formatters have nothing to act on.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// Created on first use, so it does not matter whether installing or querying comes first.
std::shared_ptr<MemorySink>& sink() {
  static auto s = std::make_shared<MemorySink>();
  return s;
}

}  // namespace

void install_log_capture() { core::log::install(sink(), core::log::Level::Trace); }
std::vector<LogLine> log_lines() { return sink()->lines(); }
void clear_log() { sink()->clear(); }

bool logged(const std::string& message) {
  for (auto& l : log_lines())
    if (l.message == message) return true;
  return false;
}

bool logged_containing(const std::string& part) {
  for (auto& l : log_lines())
    if (l.message.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace vxr::test
