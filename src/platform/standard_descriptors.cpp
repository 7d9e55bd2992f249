// SPDX-License-Identifier: Apache-2.0
#include "platform/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvfw {
namespace {

bool is_closed(int fd) {
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// Descriptors are taken lowest first, so with 0 to fd - 1 open and fd closed
// the next one opened is fd itself.
void fill(int fd) {
    int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0) {
        // No /dev/null (a bare chroot): the other end of a pipe, closed at
        // once, reads as the end of input and fails every write.
        int ends[2];
        if (::pipe(ends) != 0) {
            return;
        }
        const int keep = fd == STDIN_FILENO ? ends[0] : ends[1];
        ::close(fd == STDIN_FILENO ? ends[1] : ends[0]);
        opened = keep;
    }
    if (opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
    }
}

}  // namespace

void keep_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (is_closed(fd)) {
            fill(fd);
        }
    }
}

}  // namespace korvfw
