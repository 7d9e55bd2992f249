// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "base/console.h"
#include "base/status.h"
#include "base/verbose.h"

namespace korvfw {
namespace {

// Codes -1 to -9 each have a name; 0, 1 and -10 lie outside that range and get "Unknown error".
TEST(StatusName, NamesExactlyTheNineFailures) {
    struct Case {
        StatusCode status;
        const char* name;
    };
    const Case cases[] = {
        {-1, "Operation timed out"}, {-2, "Transfer error"},      {-3, "Data not match"},
        {-4, "Invalid parameter"},   {-5, "Insufficient memory"}, {-6, "Entity not found"},
        {-7, "File not found"},      {-8, "SPIROM not found"},    {-9, "CFG file not found"},
        {0, "Unknown error"},        {1, "Unknown error"},        {-10, "Unknown error"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(status_name(c.status), c.name) << c.status;
    }
}

TEST(Console, FormatsShortAndLongTextIntoTheSink) {
    StringSink sink;
    console_set_sink(&sink);
    console_print("%d > Bus:0x%02X\n", 1, 3);
    // A 1000-character argument checks that long formatted text reaches the sink whole, not cut
    // short.
    std::string long_text(1000, 'x');
    console_print("%s|", long_text.c_str());
    // Clearing the sink sends later prints back to standard output, which the next test relies on.
    console_set_sink(nullptr);
    EXPECT_EQ(sink.text, "1 > Bus:0x03\n" + long_text + "|");
}

// Standard output replaced by a pipe for the life of the object.
class StdoutPipe {
  public:
    StdoutPipe() {
        EXPECT_EQ(pipe(ends_), 0);
        // The saved copy is what the destructor puts back on standard output.
        saved_ = dup(STDOUT_FILENO);
        dup2(ends_[1], STDOUT_FILENO);
        // After dup2, standard output holds the pipe's only write end, so closing the reader makes
        // later writes fail.
        close(ends_[1]);
    }
    ~StdoutPipe() {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        if (ends_[0] >= 0) {
            close(ends_[0]);
        }
    }
    std::string read_now() {
        char buffer[256];
        const int flags = fcntl(ends_[0], F_GETFL);
        // Non-blocking, so an empty pipe yields an empty string instead of hanging; one read takes
        // at most 256 bytes.
        fcntl(ends_[0], F_SETFL, flags | O_NONBLOCK);
        const ssize_t n = read(ends_[0], buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }
    void close_reader() {
        close(ends_[0]);
        // -1 tells the destructor the reader is already closed, so it is not closed twice.
        ends_[0] = -1;
    }

  private:
    int ends_[2] = {-1, -1};
    int saved_ = -1;
};

TEST(Console, EachPieceReachesStandardOutputAsPrintedAndAFailedWriteIsDropped) {
    console_set_sink(nullptr);
    StdoutPipe out;
    console_print("Update Section %d  ", 1);
    EXPECT_EQ(out.read_now(), "Update Section 1  ");  // before anything else is printed

    // A closed reader: the piece is lost, nothing else (SIGPIPE is ignored by the run).
    void (*before)(int) = signal(SIGPIPE, SIG_IGN);
    out.close_reader();
    // Cleared so the check after the failed write shows that console_print left errno untouched.
    errno = 0;
    console_print("Done\n");
    EXPECT_EQ(errno, 0);
    signal(SIGPIPE, before);
}

TEST(Verbose, CountsAndResets) {
    // The level is shared across tests, so it is reset before counting from zero.
    verbose_reset();
    EXPECT_FALSE(verbose());
    verbose_raise();
    verbose_raise();
    EXPECT_EQ(verbose_level(), 2);
    EXPECT_TRUE(verbose());
    verbose_reset();
    EXPECT_EQ(verbose_level(), 0);
}

}  // namespace
}  // namespace korvfw
