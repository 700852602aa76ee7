// The file I/O chain on the hot path: reading and writing a page-cached file in 64000-byte
// calls through (a) the runtime wrappers directly (the baseline), (b) the chain without
// filters, (c) the chain with AES-256-CTR. Compare the bytes-per-second columns as ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/cte_io_builder.hpp"
#include "runtime/vuz_runtime.hpp"

namespace {

// Size of one read or write call; the file is exactly 1000 such pieces.
constexpr unsigned PIECE = 64000;
// 1000 × 64000 = 64,000,000 bytes, the figure SetBytesProcessed multiplies by the iteration count.
constexpr std::size_t FILE_SIZE = std::size_t{1000} * PIECE;  // 64 MB

// Creates the file once, on first use, in /dev/shm when it exists so reads are served from memory,
// named with the process id so concurrent runs get separate files.
const std::filesystem::path& sourceFile() {
  static const std::filesystem::path path = [] {
    const auto dir = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                         : std::filesystem::temp_directory_path();
    auto p = dir / ("ferrybox-bridge-bench-" + std::to_string(getpid()));
    std::ofstream out(p, std::ios::binary);
    std::vector<char> block(PIECE, 'x');
    for (std::size_t i = 0; i < FILE_SIZE; i += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::atexit([] { std::filesystem::remove(sourceFile()); });
    return p;
  }();
  return path;
}

// Builds the filter chain for one direction; with `encrypted` the list gets one aes-256-ctr
// attribute with two fixed repeated-character strings, otherwise it stays empty and the chain has
// no filters.
std::unique_ptr<halvoric::cte_io_adapter> makeChain(bool encrypted,
                                                    halvoric::crypto::direction_type d) {
  halvoric::cte_io_filter_attribute_list list;
  if (encrypted) {
    list.add_attribue(halvoric::cte_io_filter_attribute("aes-256-ctr", std::string(64, 'a'),
                                                        std::string(32, 'b')));
  }
  return halvoric::cte_io_builder::build(d, list);
}

// mode 0: runtime wrappers, 1: chain without filters, 2: chain with AES
void readFile(benchmark::State& state) {
  // In mode 0 the adapter is still built but unused; only modes 1 and 2 call through its interface
  // table.
  const int mode = static_cast<int>(state.range(0));
  auto adapter = makeChain(mode == 2, halvoric::crypto::DIRECTION_UPLOAD);
  const cte_file_io_interface* t = adapter->get_interface();
  std::vector<char> buffer(PIECE);
  for (auto _ : state) {
    // Each iteration opens, reads to the end and closes the whole file, so one iteration is one
    // full pass over FILE_SIZE bytes.
    const int fd = mode == 0 ? vuz_openA(sourceFile().c_str(), O_RDONLY, 0)
                             : t->file_io_open(t->client_context, sourceFile().c_str(), O_RDONLY);
    for (;;) {
      const int n = mode == 0 ? vuz_read(fd, buffer.data(), PIECE)
                              : t->file_io_read(t->client_context, fd, buffer.data(), PIECE);
      // A zero or negative return ends the pass.
      if (n <= 0) {
        break;
      }
      // Keeps the compiler from discarding reads whose data is never used.
      benchmark::DoNotOptimize(buffer.data());
    }
    mode == 0 ? vuz_close(fd) : t->file_io_close(t->client_context, fd);
  }
  // Every iteration counts as FILE_SIZE bytes, so 10 iterations report 640,000,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_SIZE));
}

void writeFile(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  // Writing goes through a download-direction chain, while reading uses an upload one.
  auto adapter = makeChain(mode == 2, halvoric::crypto::DIRECTION_DOWNLOAD);
  const cte_file_io_interface* t = adapter->get_interface();
  const auto target = sourceFile().string() + ".out";
  std::vector<char> buffer(PIECE, 'y');
  for (auto _ : state) {
    // O_TRUNC empties the target on each open, so every pass writes FILE_SIZE fresh bytes.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC;
    const int fd = mode == 0 ? vuz_openA(target.c_str(), flags, 0600)
                             : t->file_io_open(t->client_context, target.c_str(), flags, 0600);
    // 1000 calls of PIECE bytes each; each return is passed to DoNotOptimize so the call is kept.
    for (std::size_t done = 0; done < FILE_SIZE; done += PIECE) {
      const int n = mode == 0 ? vuz_write(fd, buffer.data(), PIECE)
                              : t->file_io_write(t->client_context, fd, buffer.data(), PIECE);
      benchmark::DoNotOptimize(n);
    }
    mode == 0 ? vuz_close(fd) : t->file_io_close(t->client_context, fd);
  }
  std::filesystem::remove(target);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_SIZE));
}

}  // namespace

// Runs modes 0, 1 and 2, timed by wall clock in milliseconds because the work is I/O-bound rather
// than CPU-bound.
BENCHMARK(readFile)
    ->ArgName("mode")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(writeFile)
    ->ArgName("mode")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
