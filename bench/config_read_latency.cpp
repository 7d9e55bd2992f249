// SPDX-License-Identifier: Apache-2.0
// korvfw-config-latency CONFIG_FILE [COUNT]: the wall time of one
// configuration read through a configuration file (the kernel's own under
// /sys/bus/pci/devices, or korvfw-pcifs's), as korvfw makes them: a pread of
// 1 byte at 0xE0 and of 4 bytes at 0xF0. The file is opened read-only and
// never written.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

double per_read_us(int fd, unsigned size, off_t offset, long count) {
    unsigned char bytes[4];
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        if (pread(fd, bytes, size, offset) != static_cast<ssize_t>(size)) {
            std::perror("pread");
            std::exit(1);
        }
    }
    const std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - start;
    return spent.count() / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: korvfw-config-latency CONFIG_FILE [COUNT]\n");
        return 2;
    }
    const long count = argc > 2 ? std::atol(argv[2]) : 20000;
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0 || count <= 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::printf("byte_read_us: %.3f\n", per_read_us(fd, 1, 0xE0, count));
    std::printf("dword_read_us: %.3f\n", per_read_us(fd, 4, 0xF0, count));
    close(fd);
    return 0;
}
