// SPDX-License-Identifier: Apache-2.0
#include "base/descriptor_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace korvfw {

ssize_t read_all(int fd, void* data, std::size_t size) {
    auto* at = static_cast<unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, at + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Bytes already read stay in data but are not reported.
        if (got < 0) {
            return -1;
        }
        // A zero-byte read is the end of the file, so the count so far is returned and may be
        // below size.
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t done = ::write(fd, at, size);
        if (done > 0) {
            at += done;
            size -= static_cast<std::size_t>(done);
        } else if (done < 0 && errno == EINTR) {
            continue;
        } else if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
                return false;
            }
        } else {
            // A write taking nothing gets EIO, so the caller always has an errno and the loop
            // cannot spin.
            if (done == 0) {
                errno = EIO;
            }
            return false;
        }
    }
    return true;
}

}  // namespace korvfw
