// SPDX-License-Identifier: Apache-2.0
// korvfw-config-probe: runs inside the QEMU guest of the kernel boot test.
//
//   korvfw-config-probe compare sysfs|raw
//       Reads the first 256 configuration bytes of every function the kernel
//       lists in /sys/bus/pci/devices through the backend, once with dword
//       and once with byte accesses (the accessors korvfw itself uses), and
//       compares both with the bytes of the function's config file. Also
//       checks that every slot of bus 0 the kernel does not list reads as
//       absent. Prints one verdict line and exits 0 when everything agrees.
//   korvfw-config-probe time RUNS
//       Times RUNS discoveries of the bus (discover_controllers) through each
//       backend, and through "none", a bus that reaches no hardware (the scan
//       alone), and prints the median, minimum and maximum in milliseconds.
//
// Every line meant for the test driver starts with "KORVFW-QEMU ".
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/types.h"
#include "pci/config_access.h"
#include "pci/controller_table.h"
#include "pci/probe.h"
#include "platform/linux/raw_ports.h"
#include "platform/linux/sysfs_config.h"
#include "platform/port_io.h"

namespace {

using namespace korvfw;

constexpr int CONFIG_BYTES = 256;

struct KernelFunction {
    std::string name;  // 0000:BB:DD.F
    PciLocation location;
    std::uint8_t bytes[CONFIG_BYTES];
};

// The functions of domain 0 as the kernel lists them, each with the first 256
// bytes of its config file. A file that reads short is an error: the probe
// runs as root, which sees the whole header.
bool read_kernel_functions(std::vector<KernelFunction>& functions) {
    DIR* dir = opendir(SYSFS_PCI_DEVICES);
    if (dir == nullptr) {
        std::printf("KORVFW-QEMU error cannot list %s\n", SYSFS_PCI_DEVICES);
        return false;
    }
    bool ok = true;
    while (const dirent* entry = readdir(dir)) {
        unsigned bus, device, function;
        char tail;
        if (std::sscanf(entry->d_name, "0000:%2x:%2x.%1x%c", &bus, &device, &function, &tail) !=
            3) {
            continue;
        }
        KernelFunction f;
        f.name = entry->d_name;
        f.location = PciLocation{static_cast<std::int32_t>(bus), static_cast<std::int32_t>(device),
                                 static_cast<std::int32_t>(function)};
        std::string path = std::string(SYSFS_PCI_DEVICES) + "/" + f.name + "/config";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t got = fd >= 0 ? pread(fd, f.bytes, CONFIG_BYTES, 0) : -1;
        if (fd >= 0) {
            close(fd);
        }
        if (got != CONFIG_BYTES) {
            std::printf("KORVFW-QEMU error %s reads %zd bytes\n", path.c_str(), got);
            ok = false;
            continue;
        }
        functions.push_back(f);
    }
    closedir(dir);
    std::sort(functions.begin(), functions.end(),
              [](const KernelFunction& a, const KernelFunction& b) { return a.name < b.name; });
    return ok;
}

// Every read all ones, every write dropped.
class EmptyBus : public PortIo {
  public:
    void port_out32(std::uint16_t, std::uint32_t) override {}
    std::uint32_t port_in32(std::uint16_t) override { return 0xFFFFFFFFu; }
    void port_out8(std::uint16_t, std::uint8_t) override {}
    std::uint8_t port_in8(std::uint16_t) override { return 0xFF; }
};

// The backend named on the command line, installed for the accessors; for raw
// ports the kernel must grant 0xCF8 to 0xCFF first. "none" is a bus that
// reaches no hardware: timed, it gives what the scan itself costs.
std::unique_ptr<PortIo> install_backend(const std::string& name) {
    if (name == "none") {
        auto bus = std::make_unique<EmptyBus>();
        port_io_install(bus.get());
        return bus;
    }
    if (name == "sysfs") {
        auto ports = std::make_unique<SysfsConfigPorts>();
        port_io_install(ports.get());
        return ports;
    }
    if (name == "raw") {
        auto ports = std::make_unique<RawPorts>();
        int error = ports->enable();
        if (error != 0) {
            std::printf("KORVFW-QEMU ioperm raw refused: %s\n", std::strerror(error));
            return nullptr;
        }
        std::printf("KORVFW-QEMU ioperm raw granted\n");
        port_io_install(ports.get());
        return ports;
    }
    std::printf("KORVFW-QEMU error unknown backend %s\n", name.c_str());
    return nullptr;
}

int compare(const std::string& backend) {
    std::vector<KernelFunction> functions;
    bool ok = read_kernel_functions(functions);
    std::unique_ptr<PortIo> ports = install_backend(backend);
    if (!ports) {
        return 1;
    }
    if (functions.empty()) {
        std::printf("KORVFW-QEMU error the kernel lists no PCI function\n");
        return 1;
    }
    int mismatches = 0;
    auto mismatch = [&](const KernelFunction& f, const char* width, int offset,
                        std::uint32_t kernel, std::uint32_t seen) {
        if (++mismatches <= 20) {
            std::printf("KORVFW-QEMU mismatch %s %s %s at 0x%02x: kernel 0x%x, backend 0x%x\n",
                        backend.c_str(), f.name.c_str(), width, offset, kernel, seen);
        }
    };
    for (const KernelFunction& f : functions) {
        for (int reg = 0; reg < CONFIG_BYTES; reg += 4) {
            std::uint32_t kernel = static_cast<std::uint32_t>(f.bytes[reg]) |
                                   static_cast<std::uint32_t>(f.bytes[reg + 1]) << 8 |
                                   static_cast<std::uint32_t>(f.bytes[reg + 2]) << 16 |
                                   static_cast<std::uint32_t>(f.bytes[reg + 3]) << 24;
            std::uint32_t seen = cfg_read32(f.location, reg);
            if (seen != kernel) {
                mismatch(f, "dword", reg, kernel, seen);
            }
        }
        // Byte accesses use all four data ports 0xCFC to 0xCFF.
        for (int reg = 0; reg < CONFIG_BYTES; ++reg) {
            std::uint8_t seen = cfg_read8(f.location, reg);
            if (seen != f.bytes[reg]) {
                mismatch(f, "byte", reg, f.bytes[reg], seen);
            }
        }
    }
    // Slots of bus 0 the kernel does not list must read as absent.
    int absent = 0;
    for (int slot = 0; slot < 256; ++slot) {
        PciLocation location{0, slot >> 3, slot & 7};
        bool listed = std::any_of(functions.begin(), functions.end(), [&](const KernelFunction& f) {
            return f.location.bus == 0 && f.location.device == location.device &&
                   f.location.function == location.function;
        });
        if (!listed) {
            ++absent;
            std::uint32_t id = cfg_read32(location, 0);
            if (id != 0xFFFFFFFFu) {
                std::printf("KORVFW-QEMU mismatch %s 0000:00:%02x.%x unlisted but reads 0x%08x\n",
                            backend.c_str(), location.device, location.function, id);
                ++mismatches;
            }
        }
    }
    port_io_install(nullptr);
    if (!ok || mismatches != 0) {
        std::printf("KORVFW-QEMU compare %s failed: %d mismatches\n", backend.c_str(), mismatches);
        return 1;
    }
    std::printf("KORVFW-QEMU compare %s agrees: %zu functions, %d unlisted slots of bus 0\n",
                backend.c_str(), functions.size(), absent);
    return 0;
}

// Rounds of one discovery through each backend in turn, so that a busy host
// slows all of them alike.
int time_discovery(int runs) {
    const char* names[] = {"sysfs", "raw", "none"};
    std::unique_ptr<PortIo> backends[3];
    std::vector<double> ms[3];
    for (int b = 0; b < 3; ++b) {
        backends[b] = install_backend(names[b]);
        if (!backends[b]) {
            return 1;
        }
    }
    for (int run = 0; run < runs; ++run) {
        for (int b = 0; b < 3; ++b) {
            port_io_install(backends[b].get());
            controller_table_reset();
            auto start = std::chrono::steady_clock::now();
            discover_controllers();
            auto end = std::chrono::steady_clock::now();
            ms[b].push_back(std::chrono::duration<double, std::milli>(end - start).count());
            if (controller_count() != 0) {
                std::printf("KORVFW-QEMU error %s discovery found %d controllers\n", names[b],
                            controller_count());
                return 1;
            }
        }
    }
    port_io_install(nullptr);
    for (int b = 0; b < 3; ++b) {
        std::sort(ms[b].begin(), ms[b].end());
        std::printf("KORVFW-QEMU time %s median_ms=%.3f min_ms=%.3f max_ms=%.3f runs=%d\n",
                    names[b], ms[b][ms[b].size() / 2], ms[b].front(), ms[b].back(), runs);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 3 && std::strcmp(argv[1], "compare") == 0) {
        return compare(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "time") == 0) {
        int runs = std::atoi(argv[2]);
        return runs > 0 ? time_discovery(runs) : 2;
    }
    std::fprintf(stderr,
                 "usage: korvfw-config-probe compare sysfs|raw\n"
                 "       korvfw-config-probe time RUNS\n");
    return 2;
}
