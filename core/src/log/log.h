// The process-wide logging facade: every record has a level, a target (the
// core uses its module paths such as "vxr_core::signal", the application
// "app") and a formatted message. Records go to the one installed sink; until
// a sink is installed every record is dropped.
//
// Thread contract: every function here may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace spdlog::sinks {
class sink;
}

namespace vxr::core::log {

// In increasing verbosity. A record passes a filter when its level is not
// more verbose than the filter.
enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

// The level word written in log lines: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Whether a record would be written: below the installed ceiling, and for the
// networking libraries' own targets only at warn and error.
bool enabled(Level level, std::string_view target);

// Writes one record (after `enabled`); never fails towards the caller.
void write(Level level, std::string_view target, std::string_view message);

// Installs the process-wide sink and level ceiling. Only the first call wins;
// later calls return false and change nothing. The sink receives spdlog
// records whose logger name is the record's target.
bool install(std::shared_ptr<spdlog::sinks::sink> sink, Level ceiling);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace vxr::core::log
