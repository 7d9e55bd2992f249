// SPDX-License-Identifier: Apache-2.0
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/note.h"
#include "cli/entry.h"
#include "cli/tool_state.h"
#include "pci/config_access.h"
#include "pci/controller_table.h"
#include "platform/linux/run_guard.h"
#include "platform/linux/sysfs_config.h"
#include "platform/port_io.h"

namespace korvfw {
namespace {

namespace fs = std::filesystem;

// Builds the CONFIG_ADDRESS dword for a bus, device, function and register through config_address;
// a test that wants the enable bit gone masks bit 31 out of the result.
std::uint32_t address_of(int bus, int device, int function, std::uint32_t reg) {
    return config_address({bus, device, function}, reg);
}

// A fresh folder standing in for /sys/bus/pci/devices (and the lock and
// lockdown files), removed after the test.
class FakeTree : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX of the buffer in place, so the pattern must be a
        // writable string, and it names the new folder only after the call succeeds.
        std::string pattern = (fs::temp_directory_path() / "korvfw-linux-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // root_ holds the lock and lockdown files the RunGuard tests make; devices_ is the tree
        // each SysfsConfigPorts here is pointed at.
        root_ = pattern;
        devices_ = root_ / "devices";
        fs::create_directory(devices_);
    }
    void TearDown() override {
        // Drops any console sink a test left set, because the StringSink objects the tests install
        // live on their stacks and are gone by now.
        console_set_sink(nullptr);
        // Deletes everything, including folders made beside devices_ such as pci0000:00 and
        // hidden.
        fs::remove_all(root_);
    }

    // A function's configuration file whose byte i holds (seed + i) & 0xFF.
    fs::path add_function(const std::string& name, std::uint8_t seed, std::size_t size = 256) {
        // name may hold "../", which puts the function folder outside devices_; the scan test uses
        // this for the folder that a link points at.
        fs::create_directory(devices_ / name);
        std::vector<char> bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            // The cast wraps modulo 256: seed 0x40 gives 0x43 at byte 3, and seed 0xC0 gives 0x10
            // at byte 0x50.
            bytes[i] = static_cast<char>(seed + i);
        }
        fs::path config = devices_ / name / "config";
        write_file(config, std::string(bytes.begin(), bytes.end()));
        return config;
    }

    static void write_file(const fs::path& path, const std::string& text) {
        // The temporary stream truncates the file and is closed at the end of the statement, so
        // the bytes are on disk before any backend call reads them.
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        // Reads to end of file in binary mode; a missing file yields an empty string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root_;
    fs::path devices_;
};

using SysfsBackend = FakeTree;

// Lowers the soft limit on open descriptors to `spare` above the lowest one
// free now, and puts the old limit back when it goes.
class SpareDescriptors {
  public:
    explicit SpareDescriptors(int spare) {
        // If getrlimit fails, nothing changes and held() stays false.
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
            return;
        }
        // dup returns the lowest unused descriptor number; closing it again at once leaves the
        // table as it was.
        const int lowest_free = dup(0);
        close(lowest_free);
        rlimit tight = saved_;
        // Only the soft limit moves. With descriptors 0 to 4 open, lowest_free is 5, and spare 10
        // gives a limit of 15, so descriptors 5 to 14 can still be opened, fewer if some of them
        // are already in use.
        tight.rlim_cur = static_cast<rlim_t>(lowest_free + spare);
        // Records whether the lowered limit took effect, which is also the only case in which the
        // destructor restores the old one.
        held_ = setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~SpareDescriptors() {
        if (held_) {
            setrlimit(RLIMIT_NOFILE, &saved_);
        }
    }
    SpareDescriptors(const SpareDescriptors&) = delete;
    SpareDescriptors& operator=(const SpareDescriptors&) = delete;
    // The tests assert this, so a limit that could not be lowered cannot let them pass with
    // descriptors to spare.
    bool held() const { return held_; }

  private:
    // The limits in force before the constructor ran, put back on destruction.
    rlimit saved_{};
    bool held_ = false;
};

// Four functions count: the three plain entries and 03:00.0 through its link. Each id is bytes 0
// to 3 of the seeded file, read little-endian.
TEST_F(SysfsBackend, ScanFindsDomainZeroFunctionsAndTheRestReadAllOnes) {
    add_function("0000:00:00.0", 0x00);
    add_function("0000:01:02.3", 0x40);
    add_function("0000:ff:1f.7", 0x80);
    // The kernel's entries are links to the device folders.
    fs::create_directory(root_ / "pci0000:00");
    // Creates root_/pci0000:00/0000:03:00.0 with its config file outside devices_, which reaches
    // it only through the link made next.
    add_function("../pci0000:00/0000:03:00.0", 0xC0);
    fs::create_directory_symlink("../pci0000:00/0000:03:00.0", devices_ / "0000:03:00.0");
    // Other domains and stray names are not functions mechanism #1 can reach.
    add_function("0001:00:00.0", 0x10);
    // Device 0x20 exceeds 31, function 8 exceeds 7 and "0A" is upper-case hex; with domain 0001
    // and "garbage", none of these names counts among the four present.
    add_function("0000:00:20.0", 0x10);
    add_function("0000:00:00.8", 0x10);
    add_function("0000:0A:00.0", 0x10);
    add_function("garbage", 0x10);

    auto ports = std::make_unique<SysfsConfigPorts>(devices_.string());
    EXPECT_EQ(ports->present_count(), 4);
    EXPECT_EQ(ports->first_config_path(), (devices_ / "0000:00:00.0" / "config").string());

    struct Case {
        int bus, device, function;
        std::uint32_t id;
    };
    // Present functions read seed to seed+3 little-endian, so seed 0x80 gives 0x83828180. 1:0.0
    // and 0:1.0 have no entry, and bus 10 exists only under the rejected name "0A", so all three
    // read all ones.
    const Case cases[] = {
        {0, 0, 0, 0x03020100},  {1, 2, 3, 0x43424140}, {255, 31, 7, 0x83828180},
        {3, 0, 0, 0xC3C2C1C0},  {1, 0, 0, 0xFFFFFFFF}, {0, 1, 0, 0xFFFFFFFF},
        {10, 0, 0, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        ports->port_out32(0xCF8, address_of(c.bus, c.device, c.function, 0));
        EXPECT_EQ(ports->port_in32(0xCFC), c.id) << c.bus << ":" << c.device << "." << c.function;
    }
    // Bus 7 has no function, so even one byte lane through 0xCFF reads 0xFF.
    ports->port_out32(0xCF8, address_of(7, 0, 0, 0xE0));
    EXPECT_EQ(ports->port_in8(0xCFF), 0xFF);
}

// Seed 0 makes every file byte equal to its offset, so each value read names the offset it came
// from.
TEST_F(SysfsBackend, ByteLanesAndDwordsLandAtRegisterPlusLane) {
    fs::path config = add_function("0000:01:02.3", 0x00);
    auto ports = std::make_unique<SysfsConfigPorts>(devices_.string());

    struct Case {
        std::uint32_t reg;
        std::uint16_t port;
        std::uint8_t value;  // byte (reg & 0xFC) + lane of the file
    };
    // The lane comes from the data port, not from the register's low bits: register 0xE3 through
    // 0xCFF reads offset 0xE0 + 3, and 0x42 through 0xCFE reads 0x40 + 2.
    const Case reads[] = {
        {0xE3, 0xCFF, 0xE3}, {0xF5, 0xCFD, 0xF5}, {0xE0, 0xCFC, 0xE0}, {0x42, 0xCFE, 0x42}};
    for (const Case& c : reads) {
        ports->port_out32(0xCF8, address_of(1, 2, 3, c.reg));
        EXPECT_EQ(ports->port_in8(c.port), c.value) << std::hex << c.reg;
    }
    ports->port_out32(0xCF8, address_of(1, 2, 3, 0x40));
    EXPECT_EQ(ports->port_in32(0xCFC), 0x43424140u);
    // CONFIG_ADDRESS reads back the latched dword; a dword from another data port is nothing.
    EXPECT_EQ(ports->port_in32(0xCF8), address_of(1, 2, 3, 0x40));
    EXPECT_EQ(ports->port_in32(0xCFD), 0xFFFFFFFFu);

    // Writes land at (reg & 0xFC) + lane. 0xE0 through lane 0 sets offset 0xE0, and 0xF4 through
    // 0xCFD sets 0xF5. The dword 0x11223344 at 0xF8 is stored as 44 33 22 11.
    ports->port_out32(0xCF8, address_of(1, 2, 3, 0xE0));
    ports->port_out8(0xCFC, 0x5A);
    ports->port_out32(0xCF8, address_of(1, 2, 3, 0xF4));
    ports->port_out8(0xCFD, 0xA5);
    ports->port_out32(0xCF8, address_of(1, 2, 3, 0xF8));
    ports->port_out32(0xCFC, 0x11223344);

    std::string expected;
    for (int i = 0; i < 256; ++i) {
        expected += static_cast<char>(i);
    }
    expected[0xE0] = 0x5A;
    expected[0xF5] = static_cast<char>(0xA5);
    expected.replace(0xF8, 4, "\x44\x33\x22\x11");
    // Comparing the whole file also shows that no byte outside the three writes changed.
    EXPECT_EQ(read_file(config), expected);
}

// Function 1 has a 64-byte file and function 2 is removed after the scan. Function 3 has 0x42
// bytes, so its file ends halfway into the dword at 0x40.
TEST_F(SysfsBackend, EveryReadReachesTheFileAndFailuresReadAllOnes) {
    fs::path config = add_function("0000:01:00.0", 0x00, 64);
    fs::path vanished = add_function("0000:02:00.0", 0x00);
    add_function("0000:03:00.0", 0x00, 0x42);
    auto ports = std::make_unique<SysfsConfigPorts>(devices_.string());

    // Nothing is cached: a value changed behind the backend's back shows.
    ports->port_out32(0xCF8, address_of(1, 0, 0, 0x3C));
    // Seed 0 puts 0x3F at offset 0x3F, which register 0x3C reaches through lane 3.
    EXPECT_EQ(ports->port_in8(0xCFF), 0x3F);
    write_file(config, std::string(63, '\0') + "\x7E");
    // The latched address still holds, so this second read goes to the rewritten file and sees
    // 0x7E without a new latch.
    EXPECT_EQ(ports->port_in8(0xCFF), 0x7E);

    // A short read, as an unprivileged process gets beyond 64 bytes, is all ones.
    ports->port_out32(0xCF8, address_of(3, 0, 0, 0x40));
    EXPECT_EQ(ports->port_in32(0xCFC), 0xFFFFFFFFu) << "half a dword is not a value";
    // Offset 0xF0 lies past the end of the 64-byte file, so a whole dword and a single byte there
    // both read all ones.
    ports->port_out32(0xCF8, address_of(1, 0, 0, 0xF0));
    EXPECT_EQ(ports->port_in32(0xCFC), 0xFFFFFFFFu);
    EXPECT_EQ(ports->port_in8(0xCFD), 0xFF);

    // Without the enable bit the data ports reach no function.
    ports->port_out32(0xCF8, address_of(1, 0, 0, 0x00) & 0x7FFFFFFF);
    EXPECT_EQ(ports->port_in32(0xCFC), 0xFFFFFFFFu);
    ports->port_out8(0xCFC, 0x00);
    EXPECT_EQ(read_file(config)[0], '\0');

    // A function that vanished after the scan.
    fs::remove_all(vanished.parent_path());
    // The scan listed 02:00.0, but its folder is gone, so the read yields all ones instead of a
    // failed call.
    ports->port_out32(0xCF8, address_of(2, 0, 0, 0x00));
    EXPECT_EQ(ports->port_in32(0xCFC), 0xFFFFFFFFu);
}

// Bytes 0 to 3 become 2B 5E 30 7C, that is vendor 5E2B and device 7C30. The 00:00.0 function keeps
// id 0x03020100, so the scan is expected to find exactly one controller.
TEST_F(SysfsBackend, TheScanAndTheAccessorsReachControllersThroughTheFiles) {
    add_function("0000:00:00.0", 0x00);
    fs::path config = add_function("0000:05:00.0", 0x00);
    std::string bytes = read_file(config);
    bytes.replace(0, 4, "\x2B\x5E\x30\x7C");  // 5E2B:7C30, little-endian
    write_file(config, bytes);
    auto ports = std::make_unique<SysfsConfigPorts>(devices_.string());
    // From here the scan and the cfg_ accessors reach configuration space through this backend.
    // The table reset clears entries a previous test may have left.
    port_io_install(ports.get());
    controller_table_reset();

    EXPECT_EQ(scan_controllers(), 1);
    ASSERT_EQ(select_controller(0), STATUS_OK);
    const PciLocation location = *current_controller();
    EXPECT_EQ(location, (PciLocation{5, 0, 0}));
    cfg_write8(location, 0xE3, 0x99);
    cfg_write32(location, 0xF4, 0xCAFEF00D);
    EXPECT_EQ(cfg_read8(location, 0xE3), 0x99);
    EXPECT_EQ(cfg_read32(location, 0xF4), 0xCAFEF00Du);
    // Register 0xF8 was never written, so it still holds the seed-0 bytes F8 to FB, read as
    // 0xFBFAF9F8.
    EXPECT_EQ(cfg_read32(location, 0xF8), 0xFBFAF9F8u);
    bytes[0xE3] = '\x99';
    bytes.replace(0xF4, 4, "\x0D\xF0\xFE\xCA");
    // The file is the seeded bytes plus the new id, 0x99 at 0xE3, and CAFEF00D stored
    // little-endian at 0xF4.
    EXPECT_EQ(read_file(config), bytes);

    // Both are undone before ports goes out of scope, so no later test reaches a destroyed backend
    // through the installed pointer.
    controller_table_reset();
    port_io_install(nullptr);
}

// Forty functions outnumber the ten descriptors left. The second round repeats every read after
// the first round has touched all forty files.
TEST_F(SysfsBackend, KeepsWorkingWhenDescriptorsRunOut) {
    const int functions = 40;
    for (int i = 0; i < functions; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "0000:%02x:00.0", i + 1);
        add_function(name, static_cast<std::uint8_t>(i));
    }
    auto ports = std::make_unique<SysfsConfigPorts>(devices_.string());

    std::vector<std::uint32_t> ids;
    {
        // The limit drops only after the backend is built, so the scan itself runs with
        // descriptors free.
        SpareDescriptors limit(10);
        ASSERT_TRUE(limit.held());
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < functions; ++i) {
                ports->port_out32(0xCF8, address_of(i + 1, 0, 0, 0));
                ids.push_back(ports->port_in32(0xCFC));
            }
        }
    }
    for (int i = 0; i < 2 * functions; ++i) {
        std::uint8_t b = static_cast<std::uint8_t>(i % functions);
        // Function i+1 was seeded with i, so its id is bytes i, i+1, i+2 and i+3, each wrapped to
        // 8 bits; i = 39 gives 0x2A292827. Taking i % functions maps the second round's reads onto
        // the same functions.
        std::uint32_t expected = static_cast<std::uint32_t>(b) |
                                 static_cast<std::uint32_t>(static_cast<std::uint8_t>(b + 1)) << 8 |
                                 static_cast<std::uint32_t>(static_cast<std::uint8_t>(b + 2))
                                     << 16 |
                                 static_cast<std::uint32_t>(static_cast<std::uint8_t>(b + 3)) << 24;
        EXPECT_EQ(ids[i], expected) << i;
    }
}

// The dword a function made by add_function(name, seed) holds at register reg.
std::uint32_t seeded_dword(std::uint8_t seed, std::uint32_t reg) {
    // Byte reg+i of such a file is (seed + reg + i) modulo 256, assembled low byte first. Seed
    // 0x10 and reg 0x7C give 0x8F8E8D8C.
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(seed + reg + i)) << (8 * i);
    }
    return value;
}

// Controllers' blocks on threads of their own: each thread latches its own
// address, and what it reads and writes is its own function's, even while
// another thread's address sits in its latch's place on another thread.
TEST_F(SysfsBackend, ThreadsAtOnceEachLatchAndReachTheirOwnFunction) {
    // Thread t reaches function t+1 on bus t+1, which is seeded 0x10 * t, so the four files differ
    // at every offset.
    constexpr int THREADS = 4;
    std::vector<fs::path> configs;
    for (int i = 0; i < THREADS; ++i) {
        configs.push_back(add_function("0000:0" + std::to_string(i + 1) + ":00.0",
                                       static_cast<std::uint8_t>(0x10 * i)));
    }
    auto ports = std::make_unique<SysfsConfigPorts>(devices_.string());
    // The test expects this backend to report that several functions can be reached at once.
    EXPECT_TRUE(ports->parallel_functions());

    // Each iteration crosses the barrier twice. The first crossing ensures every thread has
    // latched before any thread reads. The second ensures no thread latches its next register
    // while another still works on its current one.
    std::barrier step(THREADS);
    // Each thread adds only to its own element, so the counts need no locking.
    std::vector<int> mismatches(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const auto seed = static_cast<std::uint8_t>(0x10 * t);
            for (std::uint32_t reg = 0; reg < 0x80; reg += 4) {
                ports->port_out32(0xCF8, address_of(t + 1, 0, 0, reg));
                // Every thread has written its address before any reads data.
                step.arrive_and_wait();
                // Reading 0xCF8 back must give this thread's address, not the one another thread
                // has just latched.
                mismatches[t] += ports->port_in32(0xCF8) != address_of(t + 1, 0, 0, reg);
                mismatches[t] += ports->port_in32(0xCFC) != seeded_dword(seed, reg);
                mismatches[t] +=
                    ports->port_in8(0xCFE) != static_cast<std::uint8_t>(seed + reg + 2);
                // Lane 1 writes offset reg + 1. The reads above come first in the same iteration,
                // and each register is visited once, so no read sees a written byte.
                ports->port_out8(0xCFD, static_cast<std::uint8_t>(0xA0 + t));
                step.arrive_and_wait();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
        std::string expected;
        for (int i = 0; i < 256; ++i) {
            expected += static_cast<char>(0x10 * t + i);
        }
        // Every register 0, 4, …, 0x7C had 0xA0 + t written at reg + 1.
        for (int reg = 0; reg < 0x80; reg += 4) {
            expected[reg + 1] = static_cast<char>(0xA0 + t);
        }
        EXPECT_EQ(read_file(configs[t]), expected) << "thread " << t;
    }
    // A new object's latch starts clear on every thread.
    ports = std::make_unique<SysfsConfigPorts>(devices_.string());
    // The main thread never latched an address on this object, so the latch reads back as zero.
    EXPECT_EQ(ports->port_in32(0xCF8), 0u);
}

// Descriptors run out again and again while threads work on functions of
// their own: dropping the cached descriptors never closes one under another
// thread's transfer, so no read or write fails or reaches another file.
TEST_F(SysfsBackend, DescriptorsRunningOutWithThreadsAtOnceNeverReachAnotherFunction) {
    // Thirty-two functions split eight per thread. Four hundred rounds under a limit of six spare
    // descriptors make the descriptors run out many times.
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 8;
    constexpr int ROUNDS = 400;
    for (int i = 0; i < THREADS * PER_THREAD; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "0000:%02x:00.0", i + 1);
        // Seeds 7 * i differ modulo 256 for any two of the 32 functions, so every file differs
        // from every other at each offset, and a transfer that reached the wrong file would show.
        add_function(name, static_cast<std::uint8_t>(7 * i));
    }
    auto ports = std::make_unique<SysfsConfigPorts>(devices_.string());

    // The sanitizers look at an object's type on its first call of each kind
    // and need a pipe to do it; with no descriptor free that look fails on
    // its own. So every kind of call is made once, and the threads are
    // started and end, while descriptors are free; the limit is down only
    // while they work.
    ports->port_out32(0xCF8, address_of(1, 0, 0, 0));
    // Writes back the value just read, so this priming call leaves function 1's file unchanged.
    ports->port_out32(0xCFC, ports->port_in32(0xCFC));
    // The priming calls ran with descriptors free; clearing the refusal state leaves the later
    // refused() counts to the threads' own work.
    ports->clear_refusal();
    ASSERT_FALSE(ports->refused());

    // limit_down starts the threads once the limit is lowered. work_done tells the main thread
    // that all of them have finished. limit_up holds them until the limit is back, so they end
    // with descriptors free.
    std::latch limit_down(1);
    std::latch work_done(THREADS);
    std::latch limit_up(1);
    std::vector<int> mismatches(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            limit_down.wait();
            for (int round = 0; round < ROUNDS; ++round) {
                for (int f = t * PER_THREAD; f < (t + 1) * PER_THREAD; ++f) {
                    // Registers cycle through 0 to 0x7C, all below 0xC0, so the reads never touch
                    // the bytes the writes change.
                    const auto reg = static_cast<std::uint32_t>(4 * (round % 32));
                    ports->port_out32(0xCF8, address_of(f + 1, 0, 0, reg));
                    mismatches[t] += ports->port_in32(0xCFC) !=
                                     seeded_dword(static_cast<std::uint8_t>(7 * f), reg);
                    ports->port_out32(0xCF8, address_of(f + 1, 0, 0, 0xC0));
                    // The dword's bytes, low first, are round & 0xFF, f, 0 and 0x5A. f is at most
                    // 31, so it fits in its byte.
                    ports->port_out32(
                        0xCFC, static_cast<std::uint32_t>(0x5A000000 | f << 8 | (round & 0xFF)));
                }
            }
            mismatches[t] += ports->refused();  // this thread's refusals
            work_done.count_down();
            limit_up.wait();
        });
    }
    {
        // The limit is lowered before limit_down opens and comes back when this block ends, after
        // every thread has counted down work_done.
        SpareDescriptors limit(6);
        limit_down.count_down();
        // An EXPECT, placed after the threads are released, so a failure never leaves the test
        // while threads still wait on latches that would then never open.
        EXPECT_TRUE(limit.held());
        work_done.wait();
    }
    limit_up.count_down();
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    }
    // Each file holds its own bytes and its own last write, nothing of another's.
    for (int f = 0; f < THREADS * PER_THREAD; ++f) {
        char name[16];
        std::snprintf(name, sizeof name, "0000:%02x:00.0", f + 1);
        std::string expected;
        for (int i = 0; i < 256; ++i) {
            expected += static_cast<char>(7 * f + i);
        }
        // ROUNDS - 1 is 399, so the last write leaves 0x8F at offset 0xC0.
        expected[0xC0] = static_cast<char>((ROUNDS - 1) & 0xFF);  // the last round's write
        expected[0xC1] = static_cast<char>(f);
        expected[0xC2] = 0;
        expected[0xC3] = 0x5A;
        EXPECT_EQ(read_file(devices_ / name / "config"), expected) << name;
    }
}

using RunGuard = FakeTree;

// Two RunLock objects in one process must exclude each other. While the first holds the file, the
// second gets BUSY; after release, the same second object succeeds.
TEST_F(RunGuard, OneRunAtATime) {
    std::string lock_path = (root_ / "korvfw.lock").string();
    RunLock first;
    ASSERT_EQ(first.take(lock_path.c_str()), GuardStatus::READY);
    struct stat st;
    ASSERT_EQ(stat(lock_path.c_str(), &st), 0);
    // The lock file that take creates must have mode 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    RunLock second;
    EXPECT_EQ(second.take(lock_path.c_str()), GuardStatus::BUSY);
    first.release();
    EXPECT_EQ(second.take(lock_path.c_str()), GuardStatus::READY);
}

// take must refuse each of these paths. Its problem text is then given to guard_report, which
// appends it after the path passed to the report.
TEST_F(RunGuard, RefusesALockPathThatIsNotAPlainFileOfItsOwn) {
    fs::path target = root_ / "target";
    write_file(target, "precious");
    fs::path link = root_ / "link.lock";
    fs::create_symlink(target, link);
    fs::path hard = root_ / "hard.lock";
    // The hard link gives target a second name, so hard.lock has a link count of two.
    fs::create_hard_link(target, hard);
    fs::path folder = root_ / "folder.lock";
    fs::create_directory(folder);

    fs::path fifo = root_ / "fifo.lock";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::pair<fs::path, std::string>> cases = {
        {link, "it is a symbolic link"},
        {hard, "it has more than one name (a hard link)"},
        {folder, "it is a folder"},
        {fifo, "it is not a regular file"},
        {root_ / "missing" / "korvfw.lock", "No such file or directory"},
    };
    // Only root can give a file away.
    fs::path others = root_ / "others.lock";
    write_file(others, "");
    // Giving the file to 65534 succeeds only as root; otherwise this case is left out.
    if (chown(others.c_str(), 65534, 65534) == 0) {
        cases.emplace_back(others, "it belongs to another user");
    }
    for (const auto& [path, problem] : cases) {
        RunLock lock;
        EXPECT_EQ(lock.take(path.c_str()), GuardStatus::LOCK_UNUSABLE) << path;
        EXPECT_EQ(lock.problem(), problem);
        StringSink sink;
        console_set_sink(&sink);
        // The report names the path passed here, not the one taken, so a fixed path serves every
        // case.
        guard_report(GuardStatus::LOCK_UNUSABLE, "/run/korvfw.lock", lock.problem());
        console_set_sink(nullptr);
        EXPECT_EQ(sink.text, "Cannot use the lock file /run/korvfw.lock: " + problem + "\n");
    }
    // target still holds its bytes, so no attempt through either link wrote to it.
    EXPECT_EQ(read_file(target), "precious");
}

// A full 256-byte file passes. A 64-byte file, a config that is a folder and a missing file give
// NO_RIGHTS, while an empty path is READY.
TEST_F(RunGuard, ConfigRightsNeedAWritableFileAndTheWholeHeader) {
    EXPECT_EQ(check_config_rights(add_function("0000:00:00.0", 0)), GuardStatus::READY);
    // Without CAP_SYS_ADMIN the kernel returns only the first 64 bytes.
    EXPECT_EQ(check_config_rights(add_function("0000:01:00.0", 0, 64)), GuardStatus::NO_RIGHTS);
    fs::create_directories(devices_ / "0000:02:00.0" / "config");
    EXPECT_EQ(check_config_rights((devices_ / "0000:02:00.0" / "config").string()),
              GuardStatus::NO_RIGHTS);
    EXPECT_EQ(check_config_rights((devices_ / "0000:03:00.0" / "config").string()),
              GuardStatus::NO_RIGHTS);
    EXPECT_EQ(check_config_rights(""), GuardStatus::READY);
}

// Only a bracketed none lets the run go on; any other bracketed mode blocks it. An empty or
// missing lockdown file is READY.
TEST_F(RunGuard, LockdownBlocksUnlessNoneIsSelected) {
    fs::path file = root_ / "lockdown";
    struct Case {
        const char* text;
        GuardStatus status;
    };
    const Case cases[] = {
        {"[none] integrity confidentiality\n", GuardStatus::READY},
        {"none [integrity] confidentiality\n", GuardStatus::LOCKED_DOWN},
        {"none integrity [confidentiality]\n", GuardStatus::LOCKED_DOWN},
        {"", GuardStatus::READY},
    };
    for (const Case& c : cases) {
        write_file(file, c.text);
        EXPECT_EQ(check_lockdown(file.c_str()), c.status) << c.text;
    }
    EXPECT_EQ(check_lockdown((root_ / "absent").c_str()), GuardStatus::READY);
}

// The 64-byte function would give NO_RIGHTS, yet while another RunLock holds the file the gate
// answers BUSY; the rights check runs only after the release.
TEST_F(RunGuard, GateTakesTheLockBeforeCheckingAnything) {
    std::string lock_path = (root_ / "korvfw.lock").string();
    std::string lockdown = (root_ / "lockdown").string();
    write_file(lockdown, "[none] integrity confidentiality\n");
    add_function("0000:00:00.0", 0, 64);
    auto ports = std::make_unique<SysfsConfigPorts>(devices_.string());

    RunLock holder;
    ASSERT_EQ(holder.take(lock_path.c_str()), GuardStatus::READY);
    RunLock lock;
    // The same lock object is passed to every gate call below.
    EXPECT_EQ(guard_sysfs_run(lock, lock_path.c_str(), lockdown.c_str(), *ports),
              GuardStatus::BUSY);
    holder.release();
    EXPECT_EQ(guard_sysfs_run(lock, lock_path.c_str(), lockdown.c_str(), *ports),
              GuardStatus::NO_RIGHTS);

    // No functions: nothing to check, the run goes on.
    fs::remove_all(devices_ / "0000:00:00.0");
    auto empty = std::make_unique<SysfsConfigPorts>(devices_.string());
    EXPECT_EQ(empty->present_count(), 0);
    EXPECT_EQ(guard_sysfs_run(lock, lock_path.c_str(), lockdown.c_str(), *empty),
              GuardStatus::READY);
    // Lockdown still blocks a run, even one with no function to check.
    write_file(lockdown, "none [integrity] confidentiality\n");
    EXPECT_EQ(guard_sysfs_run(lock, lock_path.c_str(), lockdown.c_str(), *empty),
              GuardStatus::LOCKED_DOWN);
}

// The korvfw program's gate, with the paths of a test.
struct GatePaths {
    std::string lock;
    std::string lockdown;
    // Not owned; each test points it at a backend that lives in its own scope.
    SysfsConfigPorts* ports;
};
GatePaths gate_paths;
// Holds the lock that a passing gate took; each run releases it before the next run.
RunLock gate_lock;

// On any status but READY it prints the refusal and returns false; only a passing gate installs
// the backend for the run.
bool test_gate() {
    GuardStatus status = guard_sysfs_run(gate_lock, gate_paths.lock.c_str(),
                                         gate_paths.lockdown.c_str(), *gate_paths.ports);
    if (status != GuardStatus::READY) {
        guard_report(status, gate_paths.lock.c_str());
        return false;
    }
    port_io_install(gate_paths.ports);
    return true;
}

TEST_F(RunGuard, ARefusedRunPrintsOneLineAndTouchesNoController) {
    fs::path config = add_function("0000:05:00.0", 0x00);
    std::string bytes = read_file(config);
    bytes.replace(0, 4, "\x2B\x5E\x30\x7C");
    write_file(config, bytes);
    // Stands for a file read without CAP_SYS_ADMIN, which makes the rights check fail even though
    // 05:00.0 carries a controller id.
    fs::path hidden = add_function("0000:00:00.0", 0x00, 64);  // as without CAP_SYS_ADMIN
    auto ports = std::make_unique<SysfsConfigPorts>(devices_.string());
    gate_paths = {(root_ / "korvfw.lock").string(), (root_ / "lockdown").string(), ports.get()};

    // Each call starts from a fresh tool state and captures the console. Afterwards it releases
    // gate_lock and the installed backend, so the next call meets neither.
    auto run = [](const char* option) {
        char program[] = "korvfw";
        std::string word = option;
        char* argv[] = {program, word.data(), nullptr};
        reset_tool_state();
        StringSink sink;
        console_set_sink(&sink);
        int status = tool_main(2, argv, test_gate);
        console_set_sink(nullptr);
        gate_lock.release();
        port_io_install(nullptr);
        return std::make_pair(status, sink.text);
    };

    RunLock other_run;
    ASSERT_EQ(other_run.take(gate_paths.lock.c_str()), GuardStatus::READY);
    // With the lock held elsewhere, the run exits with status 1 and prints the BUSY line after a
    // blank line.
    EXPECT_EQ(run("/D"),
              std::make_pair(1, std::string("\nAnother korvfw run is in progress; try again when "
                                            "it has finished\n")));
    other_run.release();
    EXPECT_EQ(run("/C"), std::make_pair(1, std::string("\nkorvfw must run as root to reach PCI "
                                                       "configuration space\n")));
    // The refused run left the controller's file byte for byte as written.
    EXPECT_EQ(read_file(config), bytes);

    // With the rights, the run reaches the bus; here no controller answers.
    fs::remove_all(hidden.parent_path());
    fs::remove_all(config.parent_path());
    // With both functions gone the gate passes, and the run itself aborts because no controller is
    // found.
    auto empty = std::make_unique<SysfsConfigPorts>(devices_.string());
    gate_paths.ports = empty.get();
    EXPECT_EQ(run("/D"), std::make_pair(1, std::string("\n\nProcess Aborted, Entity not found "
                                                       "(-6)\n")));
    reset_tool_state();
}

// A run that passes the gate and finds no controller says what the scan
// saw and what the backend could not read; standard output is the abort line.
TEST_F(RunGuard, NoControllerFoundSaysWhatTheTreeGaveUp) {
    // The first pair is the id the refusal test writes as 2B 5E 30 7C.
    const std::string sought =
        "looked for vendor:device 5e2b:7c30, 4d6a:3960, 4d6a:3961 and 4d6a:3962";
    // Builds a fresh backend on the given tree for each call and returns standard output followed
    // by the notes.
    auto run = [this](const fs::path& devices) {
        auto ports = std::make_unique<SysfsConfigPorts>(devices.string());
        gate_paths = {(root_ / "korvfw.lock").string(), (root_ / "lockdown").string(), ports.get()};
        char program[] = "korvfw";
        char word[] = "/D";
        char* argv[] = {program, word, nullptr};
        reset_tool_state();
        StringSink out;
        StringSink notes;
        console_set_sink(&out);
        note_set_sink(&notes);
        const int status = tool_main(2, argv, test_gate);
        console_set_sink(nullptr);
        note_set_sink(nullptr);
        gate_lock.release();
        port_io_install(nullptr);
        reset_tool_state();
        EXPECT_EQ(status, 1);
        return out.text + notes.text;
    };
    const std::string aborted = "\n\nProcess Aborted, Entity not found (-6)\n";

    // A tree that does not exist gives zero functions, and the note adds why the folder could not
    // be read.
    EXPECT_EQ(run(root_ / "absent"),
              aborted + "korvfw: no supported controller among the 0 PCI functions found; " +
                  sought + "; " + (root_ / "absent").string() +
                  " could not be read: No such file or directory\n");

    add_function("0000:00:00.0", 0x00);
    add_function("0000:00:1f.0", 0x40);
    // Both seeded functions answer but neither id is sought, so the note ends after the sought
    // list.
    EXPECT_EQ(run(devices_), aborted +
                                 "korvfw: no supported controller among the 2 PCI functions "
                                 "found; " +
                                 sought + "\n");

    // A function the gate did not try, whose file cannot be opened.
    fs::remove_all(devices_ / "0000:00:1f.0");
    // A folder named config cannot be opened as a file, so one function answers out of the two
    // listed.
    fs::create_directories(devices_ / "0000:02:00.0" / "config");
    // Standard output names the refusal, as for any refused access.
    EXPECT_EQ(run(devices_),
              "\nPCI configuration read of 0000:02:00.0 refused: Is a directory\n" +
                  aborted.substr(1) +
                  "korvfw: no supported controller among the 1 PCI function found; " + sought +
                  "; the configuration files of 1 of the 2 functions in " + devices_.string() +
                  " could not be opened: Is a directory\n");
}

// What a process without root's rights learns from the tree: the folder or
// the files refused, and that it is not root. Run in a child that gives up
// root, where the tests run as root.
TEST_F(SysfsBackend, TheAccessProblemNamesTheRefusalAndAMissingRoot) {
    add_function("0000:00:00.0", 0x00);
    add_function("0000:03:00.0", 0x40);
    for (const fs::path& config :
         {devices_ / "0000:00:00.0" / "config", devices_ / "0000:03:00.0" / "config"}) {
        // Read-only for every user; the child, running as 65534, is still expected to open neither
        // file.
        fs::permissions(config,
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    // Mode 0755 on root_ lets a user other than the owner enter it and reach devices_.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::path hidden = root_ / "hidden";
    fs::create_directory(hidden);
    // With no permissions at all, the child cannot even list this folder.
    fs::permissions(hidden, fs::perms::none);

    int answers[2];
    // The child reports through the pipe, because its assertions would not reach the parent's
    // results.
    ASSERT_EQ(pipe(answers), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(answers[0]);
        // setgroups and setgid come before setuid, because once the user ID is 65534 the process
        // can no longer change its groups. Any failure exits with code 2.
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            // _exit leaves the forked copy without running the test framework's exit handlers.
            _exit(2);
        }
        std::string text;
        for (const fs::path& tree : {devices_, hidden}) {
            // Each tree gets its own backend, and the answered count comes from a scan through
            // that installed backend.
            SysfsConfigPorts ports(tree.string());
            port_io_install(&ports);
            controller_table_reset();
            scan_controllers();
            text += std::to_string(answered_function_count()) + " " + ports.access_problem() + "\n";
            port_io_install(nullptr);
        }
        const ssize_t written = write(answers[1], text.data(), text.size());
        // Exit code 3 means the pipe took less than the whole text.
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    // The parent closes its write end; otherwise the reads below would never see end of file.
    close(answers[1]);
    std::string got;
    char buffer[512];
    for (ssize_t n; (n = read(answers[0], buffer, sizeof buffer)) > 0;) {
        got.append(buffer, static_cast<std::size_t>(n));
    }
    close(answers[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Neither tree yields an answering function. Each access problem names what failed and adds
    // that the process is not root.
    EXPECT_EQ(got, "0 the configuration files of 2 of the 2 functions in " + devices_.string() +
                       " could not be opened: Permission denied (not running as root)\n"
                       "0 " +
                       hidden.string() +
                       " could not be read: Permission denied (not running as root)\n");
    // Restores the folder's permissions so TearDown can enter and remove it.
    fs::permissions(hidden, fs::perms::owner_all);
}

// READY prints nothing. Without a problem text, the LOCK_UNUSABLE line ends at the path, unlike
// the report that carries a problem.
TEST(GuardReport, OnePlainLinePerRefusal) {
    struct Case {
        GuardStatus status;
        const char* text;
    };
    const Case cases[] = {
        {GuardStatus::READY, ""},
        {GuardStatus::NO_RIGHTS, "korvfw must run as root to reach PCI configuration space\n"},
        {GuardStatus::LOCKED_DOWN,
         "Kernel lockdown forbids PCI configuration writes; korvfw cannot run\n"},
        {GuardStatus::BUSY, "Another korvfw run is in progress; try again when it has finished\n"},
        {GuardStatus::LOCK_UNUSABLE, "Cannot use the lock file /run/korvfw.lock\n"},
        {GuardStatus::NO_PORTS,
         "This kernel gives no process access to I/O ports; use the default korvfw\n"},
    };
    for (const Case& c : cases) {
        StringSink sink;
        console_set_sink(&sink);
        // The expected LOCK_UNUSABLE text shows this macro naming /run/korvfw.lock.
        guard_report(c.status, KORVFW_LOCK_PATH);
        console_set_sink(nullptr);
        EXPECT_EQ(sink.text, c.text);
    }
}

}  // namespace
}  // namespace korvfw
