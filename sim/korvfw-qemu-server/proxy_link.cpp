// SPDX-License-Identifier: Apache-2.0
#include "sim/korvfw-qemu-server/proxy_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/bytes.h"

namespace korvfw::sim {

namespace {

// The list is emptied as well as closed, so calling this a second time closes nothing twice.
void close_all(std::vector<int>& fds) {
    for (int fd : fds) {
        close(fd);
    }
    fds.clear();
}

// Reads exactly `size` bytes; the first read also takes descriptors. 1: all
// read; 0: end of stream before the first byte; -1: error or a short stream.
int read_exact(int socket, std::uint8_t* out, std::size_t size, std::vector<int>* fds) {
    // The loop reads until all `size` bytes are in, since a stream socket may return a message in
    // pieces.
    std::size_t done = 0;
    while (done < size) {
        iovec iov{out + done, size - done};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * PROXY_MAX_FDS)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (fds != nullptr) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
        }
        // MSG_CMSG_CLOEXEC marks each received descriptor close-on-exec.
        const ssize_t got = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
        // A read interrupted by a signal is simply retried; a signal does not break the message.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Descriptors are taken out before `got` is checked, so any that arrived are recorded and
        // the caller's close_all closes them.
        if (fds != nullptr) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                    // Example: two descriptors give a data length of CMSG_LEN(8) - CMSG_LEN(0) = 8
                    // bytes, which is 2 ints.
                    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    for (std::size_t i = 0; i < count; ++i) {
                        int fd;
                        // The data is copied out with memcpy rather than read through an int
                        // pointer, since CMSG_DATA may not be aligned for an int.
                        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                        fds->push_back(fd);
                    }
                }
            }
        }
        if (got <= 0) {
            // Example: a close before the first header byte returns 0. A close after 5 of 16
            // bytes, or any error other than EINTR, returns -1.
            return got == 0 && done == 0 ? 0 : -1;
        }
        done += static_cast<std::size_t>(got);
    }
    return 1;
}

// Only the 256-byte conventional configuration space is served. Accesses beyond it are refused.
constexpr std::uint32_t CONFIG_SPACE_BYTES = 256;

}  // namespace

// `out` is reset first, so no data or descriptors are left over from an earlier message. The
// command is read from bytes 0 to 3 and the size from bytes 8 to 15, both in host byte order.
int proxy_receive(int socket, ProxyMessage& out, std::string& error) {
    out = ProxyMessage{};
    std::uint8_t header[PROXY_HEADER_BYTES];
    const int got = read_exact(socket, header, sizeof header, &out.fds);
    if (got <= 0) {
        close_all(out.fds);
        if (got < 0) {
            error = "the message header is cut short";
        }
        // A clean close returns 0 and leaves `error` untouched.
        return got;
    }
    std::memcpy(&out.command, header, sizeof out.command);
    std::memcpy(&out.size, header + 8, sizeof out.size);
    // The size is checked against the fixed data array before anything is read into it.
    if (out.size > PROXY_MAX_DATA_BYTES || out.fds.size() > PROXY_MAX_FDS) {
        error = "message " + std::to_string(out.command) + " is too large";
        close_all(out.fds);
        return -1;
    }
    // Data are read without taking descriptors, and a size of 0 reads nothing.
    if (out.size > 0 && read_exact(socket, out.data.data(), out.size, nullptr) != 1) {
        error = "the data of message " + std::to_string(out.command) + " is cut short";
        close_all(out.fds);
        return -1;
    }
    return 1;
}

bool proxy_send(int socket, std::int32_t command, const void* data, std::size_t size,
                const std::vector<int>& fds) {
    // The buffer is zeroed, so padding bytes 4 to 7 of the header are sent as zeros.
    std::uint8_t buffer[PROXY_HEADER_BYTES + PROXY_MAX_DATA_BYTES] = {};
    if (size > PROXY_MAX_DATA_BYTES || fds.size() > PROXY_MAX_FDS) {
        return false;
    }
    const std::uint64_t size64 = size;
    std::memcpy(buffer, &command, sizeof command);
    std::memcpy(buffer + 8, &size64, sizeof size64);
    if (size > 0) {
        std::memcpy(buffer + PROXY_HEADER_BYTES, data, size);
    }
    std::size_t total = PROXY_HEADER_BYTES + size;
    std::size_t done = 0;
    while (done < total) {
        iovec iov{buffer + done, total - done};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * PROXY_MAX_FDS)] = {};
        // Descriptors ride only on the first sendmsg. A resend of the rest after a partial write
        // does not send them again.
        if (done == 0 && !fds.empty()) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        // With MSG_NOSIGNAL, a peer that has closed shows up as an error and a false return rather
        // than a SIGPIPE.
        const ssize_t sent = sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        // A send of 0 bytes counts as failure, so the loop cannot spin forever.
        if (sent <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

// An empty RETURN has a data size of 0; otherwise it carries the 8-byte value.
bool proxy_send_return(int socket, std::optional<std::uint64_t> value) {
    if (!value) {
        return proxy_send(socket, PROXY_RETURN, nullptr, 0);
    }
    const std::uint64_t v = *value;
    return proxy_send(socket, PROXY_RETURN, &v, sizeof v);
}

// A bad address or width answers all ones and reaches no controller. Only valid reads are counted,
// after the clock has caught up with the wall clock.
std::uint32_t ProxyFunction::config_read(std::uint32_t address, int length) {
    if (address >= CONFIG_SPACE_BYTES ||
        address + static_cast<std::uint32_t>(length) > CONFIG_SPACE_BYTES ||
        (length != 1 && length != 2 && length != 4)) {
        return 0xFFFFFFFFu;
    }
    ++config_reads_;
    clock_.sync_to_wall();
    const std::uint64_t now = clock_.now_us();
    const auto offset = static_cast<std::uint8_t>(address);
    std::uint32_t value = 0;
    if (length == 1) {
        value = controller_.config_read8(offset, now);
    } else if ((address & 3) + static_cast<std::uint32_t>(length) <= 4) {
        value = controller_.config_read32(offset, now) >> (8 * (address & 3));
        if (length == 2) {
            value &= 0xFFFF;
        }
    } else {
        // A width that crosses a dword boundary, such as 4 bytes at 0x3E, is built from byte
        // reads, lowest byte first.
        for (int i = 0; i < length; ++i) {
            value |= static_cast<std::uint32_t>(
                         controller_.config_read8(static_cast<std::uint8_t>(offset + i), now))
                     << (8 * i);
        }
    }
    return value;
}

// Only an aligned 4-byte write goes as one config_write32. Every other write goes byte by byte,
// low byte first: 0xABCD at 0x04 with length 2 writes 0xCD to 0x04, then 0xAB to 0x05.
void ProxyFunction::config_write(std::uint32_t address, std::uint32_t value, int length) {
    if (address >= CONFIG_SPACE_BYTES ||
        address + static_cast<std::uint32_t>(length) > CONFIG_SPACE_BYTES ||
        (length != 1 && length != 2 && length != 4)) {
        return;
    }
    ++config_writes_;
    clock_.sync_to_wall();
    const std::uint64_t now = clock_.now_us();
    const auto offset = static_cast<std::uint8_t>(address);
    if (length == 4 && (address & 3) == 0) {
        controller_.config_write32(offset, value, now);
        return;
    }
    for (int i = 0; i < length; ++i) {
        controller_.config_write8(static_cast<std::uint8_t>(offset + i),
                                  static_cast<std::uint8_t>(value >> (8 * i)), now);
    }
}

std::uint64_t ProxyFunction::bar_read(std::uint64_t address, unsigned size, bool memory) {
    // An I/O access, a size outside 1 to 8, or a vanished controller answers all ones and is not
    // counted.
    if (!memory || size < 1 || size > 8 || controller_.vanished()) {
        return UINT64_MAX;  // no I/O BAR; a vanished function is the idle bus
    }
    ++bar_accesses_;
    clock_.sync_to_wall();
    // Keeping only the bits below HC_BAR_SIZE turns the guest address into an offset within the
    // registers, dropping the BAR's base, which PCI aligns to the BAR's size.
    return controller_.host().read(static_cast<std::uint32_t>(address & (HC_BAR_SIZE - 1)), size,
                                   clock_.now_us());
}

void ProxyFunction::bar_write(std::uint64_t address, std::uint64_t value, unsigned size,
                              bool memory) {
    // Any write that a read would refuse is dropped without being counted.
    if (!memory || size < 1 || size > 8 || controller_.vanished()) {
        return;
    }
    ++bar_accesses_;
    clock_.sync_to_wall();
    controller_.host().write(static_cast<std::uint32_t>(address & (HC_BAR_SIZE - 1)), value, size,
                             clock_.now_us());
}

ProxyFunction::Outcome ProxyFunction::handle(ProxyMessage& message,
                                             std::optional<std::uint64_t>& reply) {
    // Descriptors are closed before anything else, whatever the command. Resetting `reply` leaves
    // it empty on NO_REPLY, UNKNOWN and a device reset.
    close_all(message.fds);
    reply.reset();
    switch (message.command) {
        case PROXY_SYNC_SYSMEM:
        case PROXY_SET_IRQFD:
            // The controllers reach no guest memory and raise no interrupt.
            return Outcome::NO_REPLY;
        case PROXY_CONFIG_READ:
        case PROXY_CONFIG_WRITE: {
            // The data size must match exactly; any other length makes the message UNKNOWN.
            if (message.size != PROXY_CONFIG_DATA_BYTES) {
                return Outcome::UNKNOWN;
            }
            // Address and value are little-endian; the length is copied in host byte order.
            const std::uint32_t address = load_le32(message.data.data());
            const std::uint32_t value = load_le32(message.data.data() + 4);
            std::int32_t length;
            std::memcpy(&length, message.data.data() + 8, sizeof length);
            if (message.command == PROXY_CONFIG_READ) {
                reply = config_read(address, length);
            } else {
                config_write(address, value, length);
                // A write still answers with a value, 0.
                reply = 0;
            }
            return Outcome::REPLY;
        }
        case PROXY_BAR_READ:
        case PROXY_BAR_WRITE: {
            if (message.size != PROXY_BAR_DATA_BYTES) {
                return Outcome::UNKNOWN;
            }
            std::uint64_t address;
            std::uint64_t value;
            std::uint32_t size;
            std::memcpy(&address, message.data.data(), sizeof address);
            std::memcpy(&value, message.data.data() + 8, sizeof value);
            std::memcpy(&size, message.data.data() + 16, sizeof size);
            // Byte 20 carries the memory flag, and bytes 21 to 23 are padding.
            const bool memory = message.data[20] != 0;
            if (message.command == PROXY_BAR_READ) {
                reply = bar_read(address, size, memory);
            } else {
                bar_write(address, value, size, memory);
                reply = 0;
            }
            return Outcome::REPLY;
        }
        // `reply` stays empty here, so the device reset is answered with an empty RETURN.
        case PROXY_DEVICE_RESET:
            controller_.reset_base_addresses();
            return Outcome::REPLY;
        default:
            return Outcome::UNKNOWN;
    }
}

}  // namespace korvfw::sim
