// SPDX-License-Identifier: Apache-2.0
// Benchmarks: the lower layers one operation at a time, and whole runs of the
// tool against the simulated machine. Each run reports the port operations and
// the simulated time it made, so that host time can be set against both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/console.h"
#include "bench_setup.h"
#include "cli/entry.h"
#include "cli/tool_state.h"
#include "flash/catalogue.h"
#include "image/image.h"
#include "image_builder.h"
#include "mailbox/mailbox.h"
#include "mailbox/transfer.h"
#include "pci/config_access.h"
#include "pci/controller_table.h"
#include "sim/model/machine.h"

namespace korvfw::bench {
namespace {

using sim::ControllerSetup;
using sim::Machine;

class NullSink : public ConsoleSink {
  public:
    void write(const char*, std::size_t) override {}
};

constexpr PciLocation FIRST_AT{3, 0, 0};
// A supported controller fitted with a 128 KiB, two-section part.
constexpr const char* PART = "MX25L1021E";

ControllerSetup controller_spec(PciLocation at) {
    return bench_controller(at, PART);
}

// Installs a machine and its clock for the life of the object, with the
// console silenced and the tool's process-wide state reset.
class Bench {
  public:
    explicit Bench(int controllers) {
        for (int i = 0; i < controllers; ++i) {
            machine_.add_controller(controller_spec({FIRST_AT.bus + i, 0, 0}));
        }
        reset_tool_state();
        console_set_sink(&sink_);
    }
    ~Bench() {
        console_set_sink(nullptr);
        reset_tool_state();
    }
    Machine& machine() { return machine_; }

  private:
    Machine machine_;
    sim::MachineInstall installed_{machine_};
    NullSink sink_;
};

// Adds the per-iteration port operations and simulated time, and their ratio
// to the host's CPU time, to a benchmark's report.
void report(benchmark::State& state, std::uint64_t port_operations, std::uint64_t simulated_us) {
    using benchmark::Counter;
    state.counters["port_ops"] =
        Counter(static_cast<double>(port_operations), Counter::kAvgIterations);
    state.counters["sim_ms"] =
        Counter(static_cast<double>(simulated_us) / 1000.0, Counter::kAvgIterations);
    // Host seconds per port operation.
    state.counters["host_per_port_op"] =
        Counter(static_cast<double>(port_operations), Counter::kIsRate | Counter::kInvert);
}

void BM_ConfigRead32(benchmark::State& state) {
    Bench bench(1);
    std::uint32_t sum = 0;
    for (auto _ : state) {
        sum += cfg_read32(FIRST_AT, 0);
    }
    benchmark::DoNotOptimize(sum);
    report(state, bench.machine().port_operations(), bench.machine().clock().now_us());
}
BENCHMARK(BM_ConfigRead32);

void BM_MailboxWrite(benchmark::State& state) {
    Bench bench(1);
    scan_controllers();
    select_controller(0);
    const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (auto _ : state) {
        if (mem_write_chunk(MEM_SPACE_1, 8, 0x100, data) != STATUS_OK) {
            state.SkipWithError("mailbox command failed");
            break;
        }
    }
    report(state, bench.machine().port_operations(), bench.machine().clock().now_us());
}
BENCHMARK(BM_MailboxWrite);

// One 8-byte read: the unit of a section's read-back.
void BM_MailboxRead(benchmark::State& state) {
    Bench bench(1);
    scan_controllers();
    select_controller(0);
    std::uint8_t out[8];
    for (auto _ : state) {
        if (mailbox_read(MEM_SPACE_FLASH, 8, 0x100, 0, 0, out) != STATUS_OK) {
            state.SkipWithError("mailbox read failed");
            break;
        }
    }
    report(state, bench.machine().port_operations(), bench.machine().clock().now_us());
}
BENCHMARK(BM_MailboxRead);

void BM_Crc32_64KiB(benchmark::State& state) {
    std::vector<std::uint8_t> data(IMAGE_BUFFER_SIZE);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    crc32_build_table();
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(data.data(), data.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc32_64KiB);

// The whole scan of a bus with no controller: 65,536 configuration reads.
void BM_DiscoverEmptyBus(benchmark::State& state) {
    Bench bench(0);
    for (auto _ : state) {
        controller_table_reset();
        benchmark::DoNotOptimize(scan_controllers());
    }
    report(state, bench.machine().port_operations(), bench.machine().clock().now_us());
}
BENCHMARK(BM_DiscoverEmptyBus)->Unit(benchmark::kMillisecond);

// korvfw /U on a fresh machine of `controllers` controllers (erased chips)
// per iteration; only the tool's run is timed. With `to_log`, the output goes
// as in the programs: each piece written to standard output, here a log file.
void run_update(benchmark::State& state, int controllers, bool to_log = false) {
    ImageFolder folder;
    int saved_stdout = -1;
    if (to_log) {
        std::fflush(stdout);
        saved_stdout = dup(STDOUT_FILENO);
        const int log = open("korvfw.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (saved_stdout < 0 || log < 0 || dup2(log, STDOUT_FILENO) < 0) {
            std::perror("korvfw.log");
            std::exit(1);
        }
        close(log);
    }
    std::uint64_t port_operations = 0, simulated_us = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_unique<Bench>(controllers);
        if (to_log) {
            console_set_sink(nullptr);
        }
        char program[] = "korvfw", option[] = "/U", file[] = "fw.bin";
        char* argv[] = {program, option, file, nullptr};
        state.ResumeTiming();
        const int status = tool_main(3, argv);
        state.PauseTiming();
        if (status != 0) {
            state.SkipWithError("korvfw /U failed");
            break;
        }
        port_operations += bench->machine().port_operations();
        simulated_us += bench->machine().clock().now_us();
        bench.reset();
        state.ResumeTiming();
    }
    if (to_log) {
        dup2(saved_stdout, STDOUT_FILENO);
        close(saved_stdout);
    }
    report(state, port_operations, simulated_us);
}

void BM_UpdateOneController(benchmark::State& state) {
    run_update(state, 1);
}
// Whole runs count the CPU time of every thread of the process: with the
// blocks at once, each controller's block runs on a thread of its own.
BENCHMARK(BM_UpdateOneController)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The same with every piece of output written to a log file as it is printed.
void BM_UpdateOneControllerToLog(benchmark::State& state) {
    run_update(state, 1, true);
}
BENCHMARK(BM_UpdateOneControllerToLog)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_UpdateTenControllers(benchmark::State& state) {
    run_update(state, MAX_CONTROLLERS);
}
BENCHMARK(BM_UpdateTenControllers)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// /U on 1, 2, 4 and 10 controllers: how host time and simulated time grow
// with the controllers of one run.
void BM_UpdateControllers(benchmark::State& state) {
    run_update(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_UpdateControllers)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(10)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvfw::bench

BENCHMARK_MAIN();
