// SPDX-License-Identifier: Apache-2.0
// Opening files to read and replacing files whole: what a name can be made to
// hold (a pipe, a folder, a file planted by another user) lends nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/open_file.h"
#include "platform/replace_file.h"
#include "support/temp_dir.h"

namespace korvfw {
namespace {

using test::TempDir;
using test::write_file;

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Only a regular file is kept, and what is returned reads normally; nothing
// else is waited on (a pipe without a writer would block a plain open).
TEST(OpenRegularFile, KeepsOnlyARegularFile) {
    TempDir dir;
    write_file(dir / "file.bin", "12345");
    std::filesystem::create_symlink("file.bin", dir / "link.bin");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    struct Case {
        std::string path;
        const char* error;  // nullptr: opened
    };
    const Case cases[] = {
        {(dir / "file.bin").string(), nullptr},
        {(dir / "link.bin").string(), nullptr},
        {(dir / "pipe").string(), "not a regular file"},
        {(dir / "folder").string(), "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {(dir / "absent").string(), "No such file or directory"},
    };
    for (const Case& c : cases) {
        std::uint64_t size = 0;
        std::string error;
        const int fd = open_regular_file(c.path.c_str(), size, error);
        if (c.error == nullptr) {
            ASSERT_GE(fd, 0) << c.path << ": " << error;
            EXPECT_EQ(size, 5u);
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.path;
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.path;
            char bytes[8] = {};
            EXPECT_EQ(::read(fd, bytes, sizeof bytes), 5);
            ::close(fd);
        } else {
            EXPECT_EQ(fd, -1) << c.path;
            EXPECT_EQ(error, c.error) << c.path;
        }
    }
}

// The new file keeps the bits of the file it replaces only when that file is
// this user's own; a file planted by another user (here set-user-ID and
// world-writable), a link or no file at all give 0644 less the umask.
TEST(ReplaceFile, ModeComesOnlyFromTheUsersOwnFile) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    const mode_t previous_mask = ::umask(027);
    TempDir dir;
    struct Case {
        const char* name;
        bool exists;
        uid_t owner;  // of the file at the name before
        mode_t before;
        bool link;
        mode_t after;
    };
    const uid_t me = ::geteuid();
    const Case cases[] = {
        {"no file", false, me, 0, false, 0640},
        {"own file 0600", true, me, 0600, false, 0600},
        {"own file 0755", true, me, 0755, false, 0755},
        {"another user's file 06777", true, 12345, 06777, false, 0640},
        {"another user's file 0600", true, 12345, 0600, false, 0640},
        {"link to own file 0600", true, me, 0600, true, 0640},
    };
    for (const Case& c : cases) {
        const std::filesystem::path path = dir / (std::string(c.name) + ".bin");
        if (c.exists) {
            const std::filesystem::path planted =
                c.link ? dir / (std::string(c.name) + ".target") : path;
            write_file(planted, "old");
            ASSERT_EQ(::chown(planted.c_str(), c.owner, c.owner), 0) << c.name;
            ASSERT_EQ(::chmod(planted.c_str(), c.before), 0) << c.name;  // after chown
            if (c.link) {
                std::filesystem::create_symlink(planted, path);
            }
        }
        std::string error;
        ASSERT_TRUE(replace_file(path, "new", 3, error)) << c.name << ": " << error;
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode)) << c.name;
        EXPECT_EQ(info.st_uid, me) << c.name;
        EXPECT_EQ(mode_of(path), c.after) << c.name << ": " << std::oct << mode_of(path);
    }
    ::umask(previous_mask);
}

}  // namespace
}  // namespace korvfw
