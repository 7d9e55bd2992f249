// SPDX-License-Identifier: Apache-2.0
// The simulated time of /U, /C and /D on 1, 2, 4 and 10 controllers, on the
// shared bus and on independent lines, against the limit no bus can beat;
// and, with one CONFIG_ADDRESS for all threads (raw ports), at once with each
// pair under the tool's lock against one after another. Prints two Markdown
// tables (scripts/bench puts them in docs/performance.md).
//
// The limit of a run is the larger of two times that no schedule can go
// below: its time on independent lines (every block takes at least its time
// alone) and the bus time of the port operations it needs, one after another
// (every operation but a status poll that repeats the one just before it:
// each wait needs one poll, the rest only fill the time until the controller
// is ready).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
#include "pci/config_access.h"
#include "pci/controller_table.h"
#include "sim/model/machine.h"

namespace korvfw::bench {
namespace {

class NullSink : public ConsoleSink {
  public:
    void write(const char*, std::size_t) override {}
};

// How the blocks reach the bus: each thread with its own latch, or one latch
// for all (raw ports) at once under the tool's lock or one after another.
enum class Latches { OWN, ONE_AT_ONCE, ONE_AFTER_ANOTHER };

// Forwards to the machine and counts the status polls that repeat the
// thread's previous configuration access. Lets the blocks run at once, but
// for ONE_AFTER_ANOTHER; asks for the lock when the machine does.
class PollCounter : public PortIo {
  public:
    PollCounter(sim::Machine& machine, Latches latches)
        : machine_(machine), parallel_(latches != Latches::ONE_AFTER_ANOTHER) {
        set_locks_pairs(machine.locks_pairs());
    }
    void port_out32(std::uint16_t port, std::uint32_t value) override {
        if (port == CONFIG_ADDRESS) {
            address_ = value;
        }
        machine_.port_out32(port, value);
        data_access(port, false);
    }
    std::uint32_t port_in32(std::uint16_t port) override {
        data_access(port, false);
        return machine_.port_in32(port);
    }
    void port_out8(std::uint16_t port, std::uint8_t value) override {
        data_access(port, false);
        machine_.port_out8(port, value);
    }
    std::uint8_t port_in8(std::uint16_t port) override {
        data_access(port,
                    (address_ & 0xFC) == (MBOX_STATUS & 0xFC) && (port & 3) == (MBOX_STATUS & 3));
        return machine_.port_in8(port);
    }
    bool parallel_functions() const override { return parallel_; }
    // Port operations of repeated polls: the address write and the read.
    std::uint64_t repeated_operations() const { return 2 * repeats_.load(); }

  private:
    void data_access(std::uint16_t port, bool status_read) {
        if (port == CONFIG_ADDRESS) {
            return;
        }
        if (status_read && last_status_of_ == address_) {
            repeats_.fetch_add(1, std::memory_order_relaxed);
        }
        last_status_of_ = status_read ? address_ : 0;
    }

    sim::Machine& machine_;
    const bool parallel_;
    static inline thread_local std::uint32_t address_ = 0;
    static inline thread_local std::uint32_t last_status_of_ = 0;
    std::atomic<std::uint64_t> repeats_{0};
};

struct Run {
    std::uint64_t simulated_us = 0;
    std::uint64_t needed_us = 0;  // the bus time of the needed operations
};

// One run of the tool with `words` on a fresh machine; for /C and /D the
// chips hold the image first (written by a /U on independent lines).
Run run(const std::vector<const char*>& parts, bool shared_bus, const char* option,
        Latches latches = Latches::OWN) {
    sim::Machine machine;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        machine.add_controller(bench_controller({3 + static_cast<int>(i), 0, 0}, parts[i]));
    }
    machine.set_shared_latch(latches != Latches::OWN);
    PollCounter counter(machine, latches);
    NullSink sink;
    auto tool = [&](const char* what, bool with_file) {
        reset_tool_state();
        console_set_sink(&sink);
        std::string program = "korvfw", word = what, file = "fw.bin";
        char* argv[] = {program.data(), word.data(), file.data(), nullptr};
        const int status = tool_main(with_file ? 3 : 2, argv);
        console_set_sink(nullptr);
        reset_tool_state();
        return status;
    };
    std::uint64_t start_us = 0, start_operations = 0, start_repeats = 0;
    {
        sim::MachineInstall installed(machine, &counter);
        if (std::string(option) != "/U") {
            machine.set_shared_bus(false);
            if (tool("/U", true) != 0) {
                std::fprintf(stderr, "korvfw /U failed\n");
                std::exit(1);
            }
            start_us = machine.clock().now_us();
            start_operations = machine.port_operations();
            start_repeats = counter.repeated_operations();
        }
        machine.set_shared_bus(shared_bus);
        const bool with_file = std::string(option) == "/U";
        if (tool(option, with_file) != 0) {
            std::fprintf(stderr, "korvfw %s failed\n", option);
            std::exit(1);
        }
    }
    Run r;
    r.simulated_us = machine.clock().now_us() - start_us;
    r.needed_us = (machine.port_operations() - start_operations -
                   (counter.repeated_operations() - start_repeats)) *
                  sim::PORT_OPERATION_US;
    return r;
}

// Whole milliseconds, thousands separated by commas as in the rest of the page.
std::string ms(std::uint64_t us) {
    const std::string digits = std::to_string((us + 500) / 1000);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out + " ms";
}

// The parts of `count` controllers: `cycle` in turn.
std::vector<const char*> parts_of(const std::vector<const char*>& cycle, int count) {
    std::vector<const char*> parts;
    for (int i = 0; i < count; ++i) {
        parts.push_back(cycle[static_cast<std::size_t>(i) % cycle.size()]);
    }
    return parts;
}

struct Kind {
    const char* name;
    std::vector<const char*> cycle;
};

const std::vector<Kind> KINDS = {Kind{"MX25L1021E", {"MX25L1021E"}},
                                 Kind{"mixed", {"M25P10A", "MX25L1021E", "SST25VF010A"}}};

// One latch for all threads, on the shared bus: at once with the pairs under
// the tool's lock against one after another.
void one_latch_table() {
    std::printf(
        "| operation | parts | controllers | at once, pairs under the lock | one after another | "
        "at once over one after another |\n|---|---|---|---|---|---|\n");
    for (const char* option : {"/U", "/C", "/D"}) {
        for (const Kind& kind : KINDS) {
            for (int count : {1, 2, 4, 10}) {
                const auto parts = parts_of(kind.cycle, count);
                const Run at_once = run(parts, true, option, Latches::ONE_AT_ONCE);
                const Run after = run(parts, true, option, Latches::ONE_AFTER_ANOTHER);
                std::printf("| `%s` | %s | %d | %s | %s | %.2f |\n", option, kind.name, count,
                            ms(at_once.simulated_us).c_str(), ms(after.simulated_us).c_str(),
                            static_cast<double>(at_once.simulated_us) /
                                static_cast<double>(after.simulated_us));
                std::fflush(stdout);
            }
        }
    }
}

}  // namespace
}  // namespace korvfw::bench

// With --one-latch, the second table alone.
int main(int argc, char** argv) {
    using namespace korvfw::bench;
    ImageFolder folder;
    if (argc > 1 && std::string(argv[1]) == "--one-latch") {
        one_latch_table();
        return 0;
    }
    std::printf(
        "| operation | parts | controllers | shared bus | over one | independent lines | "
        "limit | shared over limit |\n|---|---|---|---|---|---|---|---|\n");
    for (const char* option : {"/U", "/C", "/D"}) {
        for (const Kind& kind : KINDS) {
            std::uint64_t one_us = 0;
            for (int count : {1, 2, 4, 10}) {
                const auto parts = parts_of(kind.cycle, count);
                const Run shared = run(parts, true, option);
                const Run independent = run(parts, false, option);
                if (count == 1) {
                    one_us = shared.simulated_us;
                }
                const std::uint64_t limit = std::max(independent.simulated_us, shared.needed_us);
                std::printf("| `%s` | %s | %d | %s | %.2f | %s | %s | %.2f |\n", option, kind.name,
                            count, ms(shared.simulated_us).c_str(),
                            static_cast<double>(shared.simulated_us) / static_cast<double>(one_us),
                            ms(independent.simulated_us).c_str(), ms(limit).c_str(),
                            static_cast<double>(shared.simulated_us) / static_cast<double>(limit));
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
