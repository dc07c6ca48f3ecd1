// The control channel's hottest messages: pointer moves and key presses read
// for every input event, and the statistics object written every second.
#include "proto/proto.h"

#include <benchmark/benchmark.h>

namespace {

using vxr::core::proto::HostMsg;
using vxr::core::proto::ViewerMsg;

void BM_ParseMouseMove(benchmark::State& state) {
  const std::string text = R"({"t":"mm","x":0.51234,"y":0.25})";
  for (auto _ : state) benchmark::DoNotOptimize(ViewerMsg::parse(text));
}
BENCHMARK(BM_ParseMouseMove);

void BM_ParseKeyDown(benchmark::State& state) {
  const std::string text = R"({"t":"kd","code":"KeyA","mods":["ShiftLeft","ControlLeft"]})";
  for (auto _ : state) benchmark::DoNotOptimize(ViewerMsg::parse(text));
}
BENCHMARK(BM_ParseKeyDown);

void BM_WriteStats(benchmark::State& state) {
  vxr::core::json::Value stats = {{"t", "stats"}, {"fps", 60}, {"kbps", 12345.5},
                                  {"w", 2560},    {"h", 1440}, {"mode", "auto"},
                                  {"rtt_ms", 12.25}, {"loss", 0.001}};
  const HostMsg msg{HostMsg::Stats{stats}};
  for (auto _ : state) benchmark::DoNotOptimize(msg.to_json());
}
BENCHMARK(BM_WriteStats);

}  // namespace
