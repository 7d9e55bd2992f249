// SPDX-License-Identifier: Apache-2.0
// Whole reads and writes on descriptors, and printf-style text of any length.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <string>
#include <thread>

#include "base/descriptor_io.h"
#include "base/formatted_message.h"

namespace korvfw {
namespace {

class Pipe {
  public:
    Pipe() { EXPECT_EQ(pipe(ends), 0); }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
    void close_end(int which) {
        if (ends[which] >= 0) {
            close(ends[which]);
            ends[which] = -1;
        }
    }
    int ends[2] = {-1, -1};
};

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + i % 23);
    }
    return text;
}

void on_signal(int) {}

// A read interrupted by a signal (installed without SA_RESTART) goes on, and
// the data that arrives in pieces is read whole; the end of the file ends
// the read early with what came.
TEST(DescriptorIo, ReadAllGoesOnThroughSignalsAndStopsAtTheEnd) {
    struct sigaction action {};
    struct sigaction before {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
    Pipe p;
    const std::string sent = pattern(3000);
    const pthread_t reader = pthread_self();
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(reader, SIGUSR1);  // the reader is waiting in read(2) by now
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(write(p.ends[1], sent.data(), 1000), 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(write(p.ends[1], sent.data() + 1000, 2000), 2000);
        p.close_end(1);
    });
    std::string got(4000, '\0');
    EXPECT_EQ(read_all(p.ends[0], got.data(), got.size()), 3000);
    writer.join();
    sigaction(SIGUSR1, &before, nullptr);
    EXPECT_EQ(got.substr(0, 3000), sent);

    errno = 0;
    EXPECT_EQ(read_all(-1, got.data(), 1), -1);
    EXPECT_EQ(errno, EBADF);
}

// A non-blocking pipe takes more than it holds, waited for; a closed reader
// fails the write with the system's error.
TEST(DescriptorIo, WriteAllWaitsForANonBlockingDescriptorAndReportsAFailure) {
    Pipe p;
    fcntl(p.ends[1], F_SETFL, fcntl(p.ends[1], F_GETFL) | O_NONBLOCK);
    const std::string sent = pattern(1 << 20);  // several times a pipe's capacity
    std::string got;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(p.ends[0], buffer, sizeof buffer)) > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
    });
    EXPECT_TRUE(write_all(p.ends[1], sent.data(), sent.size()));
    p.close_end(1);
    reader.join();
    EXPECT_EQ(got, sent);

    Pipe closed;
    closed.close_end(0);
    void (*saved)(int) = signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_FALSE(write_all(closed.ends[1], "x", 1));
    EXPECT_EQ(errno, EPIPE);
    signal(SIGPIPE, saved);
}

__attribute__((format(printf, 1, 2))) std::string formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const FormattedMessage message(format, args);
    va_end(args);
    EXPECT_TRUE(message.ok());
    return std::string(message.text());
}

// Either side of the inline buffer's size, and far beyond it.
TEST(FormattedMessage, HoldsTextOfEveryLength) {
    for (std::size_t size : {0u, 1u, 254u, 255u, 256u, 257u, 5000u}) {
        const std::string text = pattern(size);
        EXPECT_EQ(formatted("%s", text.c_str()), text) << size;
        std::string framed = "<";
        framed += text;
        framed += "|42>";
        EXPECT_EQ(formatted("<%s|%d>", text.c_str(), 42), framed) << size;
    }
}

}  // namespace
}  // namespace korvfw
