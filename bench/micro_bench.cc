// Micro-benchmarks of the collection path and the report payloads, without
// sockets: what one chunk, one record and one payload cost on one core.
//
//   micro_bench [--benchmark_filter=REGEX] [--benchmark_min_time=SECONDS]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent.h"
#include "corvel_client.h"
#include "server.h"
#include "trace_pool.h"
#include "utils.h"

namespace {

using agent::Json;

// One record as the interception library writes it.
std::string record(int i) {
  static const char* const kOps[] = {"MPI_Send", "MPI_Recv", "MPI_Isend", "MPI_Allreduce"};
  char line[256];
  int n = std::snprintf(line, sizeof line,
                        "operation:%s;rank:%d;peer:%d;tag:%d;count:%d;datatype:MPI_DOUBLE;comm:0;"
                        "start_us:%lld;duration_us:%d\n",
                        kOps[i % 4], i % 64, (i + 1) % 64, i % 100, 1 << (i % 16),
                        1797356359544239LL + 37LL * i, i % 2000);
  return std::string(line, static_cast<size_t>(n));
}

// Whole records up to `limit` bytes; *count gets how many.
std::string trace_chunk(size_t limit, int* count) {
  std::string out;
  int n = 0;
  for (;; ++n) {
    std::string r = record(n);
    if (out.size() + r.size() > limit) break;
    out += r;
  }
  *count = n;
  return out;
}

std::string deadlock_chunk(int records) {
  std::string out;
  for (int i = 0; i < records; ++i)
    out += "deadlockrank:" + std::to_string(i) + ";call:MPI_Recv;peer:" +
           std::to_string((i + 1) % 64) + ";tag:7;comm:0;waited_s:12\n";
  return out;
}

void BM_ParseTrace(benchmark::State& state) {
  const std::string r = record(3);
  for (auto _ : state) benchmark::DoNotOptimize(agent::Agent::parse_trace(r));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(r.size()));
}
BENCHMARK(BM_ParseTrace);

// classify_chunk + split_trace_text of a chunk of trace records.
void BM_ClassifySplitTrace(benchmark::State& state) {
  int records = 0;
  const std::string chunk = trace_chunk(static_cast<size_t>(state.range(0)), &records);
  for (auto _ : state) {
    if (agent::classify_chunk(chunk) != agent::ChunkKind::kTrace) state.SkipWithError("kind");
    benchmark::DoNotOptimize(agent::split_trace_text(chunk));
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
  state.counters["records"] = records;
}
BENCHMARK(BM_ClassifySplitTrace)->Arg(64 * 1024)->Arg(128)->ArgName("bytes");

// classify_chunk + split_deadlock_text of deadlock records.
void BM_ClassifySplitDeadlock(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const std::string chunk = deadlock_chunk(records);
  for (auto _ : state) {
    if (agent::classify_chunk(chunk) != agent::ChunkKind::kDeadlock) state.SkipWithError("kind");
    benchmark::DoNotOptimize(agent::split_deadlock_text(chunk));
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
}
BENCHMARK(BM_ClassifySplitDeadlock)->Arg(1)->Arg(64)->ArgName("records");

// Everything the connection handler does with one received trace chunk
// (AgentServer::handle_chunk): trim, UTF-8 check, classification, split and
// filing into a pool of 100, as in production.
void BM_HandleChunk(benchmark::State& state) {
  int records = 0;
  const std::string chunk = trace_chunk(static_cast<size_t>(state.range(0)), &records);
  agent::AgentServer::buffer = std::make_shared<agent::TracePool>(100);
  agent::AgentServer::status_buffer = std::make_shared<agent::TextList>();
  agent::AgentServer::deadlock_buffer = std::make_shared<agent::TextList>();
  for (auto _ : state)
    if (!agent::AgentServer::handle_chunk(chunk)) state.SkipWithError("chunk refused");
  agent::AgentServer::buffer.reset();
  agent::AgentServer::status_buffer.reset();
  agent::AgentServer::deadlock_buffer.reset();
  state.SetItemsProcessed(state.iterations() * records);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
}
BENCHMARK(BM_HandleChunk)->Arg(64 * 1024)->Arg(128)->ArgName("bytes");

// The general UTF-8 check (is_valid_utf8) alone, on a 64 KiB ASCII chunk:
// what handle_chunk saves with its ASCII pass.
void BM_Utf8Check(benchmark::State& state) {
  int records = 0;
  const std::string chunk = trace_chunk(64 * 1024, &records);
  for (auto _ : state) benchmark::DoNotOptimize(agent::is_valid_utf8(chunk));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
}
BENCHMARK(BM_Utf8Check);

// A full group-info payload: 256 parsed records, as one reporter pass sends.
void BM_JsonTextGroupInfo(benchmark::State& state) {
  Json list = Json::array();
  for (int i = 0; i < 256; ++i) list.push_back(agent::Agent::parse_trace(record(i)));
  Json payload = Json::object();
  payload["task_name"] = "bench_task";
  payload["group_info_list"] = std::move(list);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = agent::json_text(payload);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * 256);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JsonTextGroupInfo);

// One reporter pass without the post: 256 records popped, parsed, written.
void BM_GroupInfoPass(benchmark::State& state) {
  std::vector<std::string> records;
  for (int i = 0; i < 256; ++i) records.push_back(record(i));
  agent::TracePool pool(256);
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& r : records) pool.append(r);
    state.ResumeTiming();
    Json list = Json::array();
    while (pool.size() > 0 && list.size() < 256) list.push_back(agent::Agent::parse_trace(pool.pop()));
    Json payload = Json::object();
    payload["task_name"] = "bench_task";
    payload["group_info_list"] = std::move(list);
    benchmark::DoNotOptimize(agent::json_text(payload));
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_GroupInfoPass);

// A rank-info payload as one agent sends its start status.
void BM_JsonTextRankInfo(benchmark::State& state) {
  Json entry = Json::object();
  entry["port"] = 10040;
  entry["rank"] = 1;
  entry["pid"] = 123456;
  entry["status"] = 1;
  entry["msg"] = "";
  Json payload = Json::object();
  payload["task_name"] = "bench_task";
  payload["rank_info_list"] = Json::array({entry});
  for (auto _ : state) benchmark::DoNotOptimize(agent::json_text(payload));
}
BENCHMARK(BM_JsonTextRankInfo);

}  // namespace

BENCHMARK_MAIN();
