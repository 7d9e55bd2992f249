// SPDX-License-Identifier: Apache-2.0
// The kernel driver's detach and re-attach, the driver override, the power
// control and the refusals of the claim, on small fake sysfs, /proc and /dev
// trees.
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/note.h"
#include "fake_sysfs.h"
#include "platform/linux/driver_claim.h"
#include "support/temp_dir.h"

namespace korvfw {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Each test works on a fake sysfs whose mount table holds the first two SYSTEM_MOUNTS, and catches
// the console lines (one per refusal) in out_ and the notes in notes_.
class DriverClaim : public ::testing::Test {
  protected:
    void SetUp() override {
        console_set_sink(&out_);
        note_set_sink(&notes_);
        sysfs_.mounts({SYSTEM_MOUNTS[0], SYSTEM_MOUNTS[1]});
    }
    void TearDown() override {
        console_set_sink(nullptr);
        note_set_sink(nullptr);
    }

    // The claim takes all its paths from the fake tree, so every file it reads or writes lies
    // under the fake root.
    KernelDriverClaim claim() { return KernelDriverClaim(sysfs_.paths()); }
    // A claim on the controller, the fake kernel then acting on its unbind.
    StatusCode claim_on(KernelDriverClaim& driver) {
        // The fake kernel acts only after the claim has returned: kernel_unbinds makes the driver
        // named in unbind actually leave the function, which the release later depends on.
        const StatusCode status = driver.claim(CONTROLLER);
        sysfs_.kernel_unbinds();
        return status;
    }
    std::string power() { return sysfs_.file(std::string(FUNCTION_DIR) + "/power/control"); }
    std::string override_file() {
        return sysfs_.file(std::string(FUNCTION_DIR) + "/driver_override");
    }
    std::string driver_file(const char* name) {
        return sysfs_.file(std::string("bus/pci/drivers/xhci_hcd/") + name);
    }

    FakeSysfs sysfs_;
    StringSink out_;
    StringSink notes_;
};

TEST_F(DriverClaim, DetachesAndKeepsPoweredThenAttachesAndRestoresSilently) {
    sysfs_.bind_driver("xhci_hcd");
    KernelDriverClaim driver = claim();
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    // The claim writes the function's name into the driver's unbind file and turns power/control
    // on.
    EXPECT_EQ(driver_file("unbind"), FUNCTION);
    EXPECT_EQ(power(), "on");
    // No driver but one that does not exist may bind during the update.
    EXPECT_EQ(override_file(), KernelDriverClaim::OVERRIDE_NAME);
    // Nothing is bound back until the release.
    EXPECT_EQ(driver_file("bind"), "");
    EXPECT_TRUE(driver.holds(CONTROLLER));

    // The release writes bind, clears the override with a newline and writes power back.
    driver.release(CONTROLLER);
    EXPECT_FALSE(driver.holds(CONTROLLER));
    EXPECT_EQ(driver_file("bind"), FUNCTION);
    EXPECT_EQ(override_file(), "\n");  // cleared, as it was
    // "auto" without its newline shows that the release wrote the value; the fake begins with
    // "auto\n".
    EXPECT_EQ(power(), "auto");
    EXPECT_EQ(out_.text, "");
    EXPECT_EQ(notes_.text, "");

    // A second release finds nothing held.
    write_file(sysfs_.root() / "bus/pci/drivers/xhci_hcd/bind", "");
    // bind is emptied first so that a second write would show; the controller is no longer held,
    // so nothing is written.
    driver.release(CONTROLLER);
    EXPECT_EQ(driver_file("bind"), "");
}

TEST_F(DriverClaim, AFunctionWithoutDriverIsOnlyKeptPowered) {
    KernelDriverClaim driver = claim();
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    EXPECT_EQ(power(), "on");
    driver.release(CONTROLLER);
    EXPECT_EQ(power(), "auto");

    // Already on, or no runtime power management at all: the power control
    // is not written. No driver may be bound from outside meanwhile.
    write_file(sysfs_.function_dir() / "power/control", "on\n");
    // With power already "on\n" the claim leaves power/control alone, which is why the release
    // below finds it unchanged, newline and all.
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    EXPECT_EQ(override_file(), KernelDriverClaim::OVERRIDE_NAME);
    EXPECT_TRUE(driver.holds(CONTROLLER));
    driver.release(CONTROLLER);
    // The release writes power back only if the claim changed it.
    EXPECT_EQ(power(), "on\n");
    // Without a power folder the claim still succeeds and holds only the override.
    fs::remove_all(sysfs_.function_dir() / "power");
    EXPECT_EQ(claim_on(driver), STATUS_OK);
    driver.release(CONTROLLER);
    EXPECT_EQ(override_file(), "\n");

    // Nothing to change at all: nothing is held.
    fs::remove(sysfs_.function_dir() / "driver_override");
    // With no override file, no power folder and no bound driver there is nothing to change, so
    // holds is false and the release does nothing.
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    EXPECT_FALSE(driver.holds(CONTROLLER));
    driver.release(CONTROLLER);
    EXPECT_EQ(out_.text, "");
}

// Storage checks refuse before anything is written, so power stays "auto\n"; unbind refusals come
// after power was turned on, and it is written back as "auto".
TEST_F(DriverClaim, RefusesWithOneLineAndLeavesEverythingAsItWas) {
    struct Case {
        const char* name;
        void (*setup)(FakeSysfs&);
        std::string line;
        // The power control afterwards: untouched, or written back.
        std::string power = "auto";
    };
    const Case cases[] = {
        {"storage mounted behind the controller",
         [](FakeSysfs& s) {
             // A partition with device number 8:33, behind a hub behind the controller, is
             // mounted, so updating the controller would pull the storage the update runs from.
             s.add_block(std::string(FUNCTION_DIR) + "/" + USB_DISK_BEHIND_HUB + "/sdc1", "8:33");
             s.mounts({{"8:33", "/media/stick", "vfat", "/dev/sdc1"}});
         },
         "/media/stick is mounted from storage behind 0000:03:00.0; run the update from storage "
         "on another controller\n",
         "auto\n"},
        {"a disk behind the controller that a virtual machine has open",
         [](FakeSysfs& s) {
             s.add_block(std::string(FUNCTION_DIR) + "/" + USB_DISK, "8:16");
             // Process 4242, through its descriptor 17, holds open /dev/sdb, the disk behind the
             // controller.
             s.process("4242", "qemu-system-x86");
             s.open_file("4242", 17, "/dev/sdb");
         },
         "/dev/sdb on storage behind 0000:03:00.0 is held open by process 4242 "
         "(qemu-system-x86); stop it and run the update again\n",
         "auto\n"},
        {"no unbind file",
         [](FakeSysfs& s) { fs::remove(s.root() / "bus/pci/drivers/xhci_hcd/unbind"); },
         "Cannot detach driver xhci_hcd from 0000:03:00.0: the driver has no unbind file\n"},
        {"the unbind write fails",
         [](FakeSysfs& s) {
             const fs::path unbind = s.root() / "bus/pci/drivers/xhci_hcd/unbind";
             fs::remove(unbind);
             fs::create_directory(unbind);
         },
         "Cannot detach driver xhci_hcd from 0000:03:00.0: Is a directory\n"},
        {"the power control cannot be written",
         [](FakeSysfs& s) {
             const fs::path control = s.function_dir() / "power/control";
             fs::remove(control);
             fs::create_symlink("/dev/full", control);  // reads zeros; every write fails
         },
         "Cannot keep 0000:03:00.0 powered on: No space left on device\n"},
    };
    // Each case gets a fresh tree with an empty mount table and a bound driver, so no case sees
    // what an earlier one left.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSysfs sysfs;
        sysfs.mounts({});
        sysfs.bind_driver("xhci_hcd");
        c.setup(sysfs);
        out_.text.clear();
        KernelDriverClaim driver(sysfs.paths());
        EXPECT_EQ(driver.claim(CONTROLLER), ERR_TRANSFER);
        EXPECT_EQ(out_.text, c.line);
        // Untouched, or cleared again as it was.
        const std::string override_now = sysfs.file(std::string(FUNCTION_DIR) + "/driver_override");
        // The override reads "(null)\n" when it was never written, and "\n" when it was set and
        // then cleared again, depending on where the refusal came.
        EXPECT_TRUE(override_now == "(null)\n" || override_now == "\n") << override_now;
        // Power is compared only while the control is a regular file; in the /dev/full case it is
        // a link that reads zeros.
        if (!fs::is_symlink(sysfs.function_dir() / "power/control")) {
            EXPECT_EQ(sysfs.file(std::string(FUNCTION_DIR) + "/power/control"), c.power);
        }
        // The unbind file is checked only where it is still a regular file: in two cases it was
        // removed or turned into a folder.
        if (fs::is_regular_file(sysfs.root() / "bus/pci/drivers/xhci_hcd/unbind")) {
            EXPECT_EQ(sysfs.file("bus/pci/drivers/xhci_hcd/unbind"), "");
        }
        // Nothing is held: a release binds nothing.
        driver.release(CONTROLLER);
        // A refused claim holds nothing, so the release leaves bind empty and adds no line to the
        // console.
        EXPECT_EQ(sysfs.file("bus/pci/drivers/xhci_hcd/bind"), "");
        EXPECT_EQ(out_.text, c.line);
    }
}

// Drivers that hand the function to user space are refused before any write; the message names the
// process holding the device file, or tells the user to detach the driver by hand when no process
// holds it.
TEST_F(DriverClaim, AFunctionGivenToUserSpaceIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* driver;
        bool held;
        std::string line;
    };
    const Case cases[] = {
        {"vfio-pci", true,
         "Cannot detach driver vfio-pci from 0000:03:00.0: it gives the function to process 4242 "
         "(qemu-system-x86); stop it first\n"},
        {"vfio-pci", false,
         "Cannot detach driver vfio-pci from 0000:03:00.0: it gives the function to user space; "
         "detach it by hand first\n"},
        {"uio_pci_generic", true,
         "Cannot detach driver uio_pci_generic from 0000:03:00.0: it gives the function to "
         "process 4242 (qemu-system-x86); stop it first\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeSysfs sysfs;
        sysfs.mounts({});
        sysfs.bind_driver(c.driver);
        // The iommu_group link to group 12 and the uio/uio0 folder let the claim find each
        // driver's device file, /dev/vfio/12 or /dev/uio0, among the processes' open descriptors.
        fs::create_directory_symlink("../../../../kernel/iommu_groups/12",
                                     sysfs.function_dir() / "iommu_group");
        fs::create_directories(sysfs.function_dir() / "uio/uio0");
        // A process holding something else, and (when held) the one holding the function.
        fs::create_directories(sysfs.root() / "proc/1/fd");
        fs::create_symlink("/dev/null", sysfs.root() / "proc/1/fd/0");
        // Only in held cases does process 4242 get a descriptor on the function's device file, and
        // a comm the message quotes.
        if (c.held) {
            fs::create_directories(sysfs.root() / "proc/4242/fd");
            write_file(sysfs.root() / "proc/4242/comm", "qemu-system-x86\n");
            fs::create_symlink(std::string(c.driver) == "vfio-pci" ? "/dev/vfio/12" : "/dev/uio0",
                               sysfs.root() / "proc/4242/fd/31");
        }
        out_.text.clear();
        KernelDriverClaim driver(sysfs.paths());
        EXPECT_EQ(driver.claim(CONTROLLER), ERR_TRANSFER);
        EXPECT_EQ(out_.text, c.line);
        const std::string folder = std::string("bus/pci/drivers/") + c.driver;
        // unbind, power ("auto\n") and override ("(null)\n") are all untouched, since the refusal
        // came before the first write.
        EXPECT_EQ(sysfs.file(folder + "/unbind"), "");
        EXPECT_EQ(sysfs.file(std::string(FUNCTION_DIR) + "/power/control"), "auto\n");
        EXPECT_EQ(sysfs.file(std::string(FUNCTION_DIR) + "/driver_override"), "(null)\n");
        driver.release(CONTROLLER);
        EXPECT_EQ(sysfs.file(folder + "/bind"), "");
    }
}

TEST_F(DriverClaim, AnOverrideSetBeforeTheUpdateIsPutBack) {
    sysfs_.bind_driver("xhci_hcd");
    // An override set beforehand must be saved by the claim and put back by the release.
    write_file(sysfs_.function_dir() / "driver_override", "xhci_hcd\n");
    KernelDriverClaim driver = claim();
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    EXPECT_EQ(override_file(), KernelDriverClaim::OVERRIDE_NAME);
    driver.release(CONTROLLER);
    // The saved value comes back without its newline, which shows it was written back rather than
    // left in place.
    EXPECT_EQ(override_file(), "xhci_hcd");
    EXPECT_EQ(driver_file("bind"), FUNCTION);

    // A kernel without driver_override: the rest is done as before.
    fs::remove(sysfs_.function_dir() / "driver_override");
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    driver.release(CONTROLLER);
    // Where there is no override file, the release does not create one.
    EXPECT_FALSE(fs::exists(sysfs_.function_dir() / "driver_override"));
    EXPECT_EQ(out_.text, "");
}

// power() reads "auto" without its newline because power had been turned on before the override
// write failed, and was then put back; unbind was never written.
TEST_F(DriverClaim, AnOverrideThatCannotBeSetRefusesTheController) {
    sysfs_.bind_driver("xhci_hcd");
    const fs::path override_path = sysfs_.function_dir() / "driver_override";
    fs::remove(override_path);
    fs::create_symlink("/dev/full", override_path);  // reads zeros; every write fails
    KernelDriverClaim driver = claim();
    EXPECT_EQ(driver.claim(CONTROLLER), ERR_TRANSFER);
    EXPECT_EQ(out_.text, "Cannot keep other drivers off 0000:03:00.0: No space left on device\n");
    EXPECT_EQ(driver_file("unbind"), "");
    EXPECT_EQ(power(), "auto");
}

TEST_F(DriverClaim, EachFilesystemThatCannotBeCheckedIsSaidOnceOnStandardError) {
    // A root filesystem and a network share with no block device behind them cannot be checked for
    // storage behind the controller.
    sysfs_.mounts({SYSTEM_MOUNTS[0],
                   {"0:50", "/", "zfs", "rpool/ROOT/debian"},
                   {"0:70", "/srv/share", "nfs4", "10.0.0.2:/export"}});
    KernelDriverClaim driver = claim();
    // Two claims and releases on one KernelDriverClaim: each unchecked filesystem is noted once
    // for the object, not once per claim.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(claim_on(driver), STATUS_OK);
        driver.release(CONTROLLER);
    }
    EXPECT_EQ(out_.text, "");
    EXPECT_EQ(notes_.text,
              "korvfw: the root filesystem (zfs rpool/ROOT/debian) is on no block device the "
              "tool can find; it was not checked for storage behind the controllers\n"
              "korvfw: the filesystem on /srv/share (nfs4 10.0.0.2:/export) is on no block "
              "device the tool can find; it was not checked for storage behind the "
              "controllers\n");
}

// A failed bind still leaves power written back, and the message gives the exact command to bind
// by hand.
TEST_F(DriverClaim, AFailedAttachSaysHowToBindByHandAndStillRestoresThePower) {
    sysfs_.bind_driver("xhci_hcd");
    KernelDriverClaim driver = claim();
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    const fs::path bind = sysfs_.root() / "bus/pci/drivers/xhci_hcd/bind";
    // A folder in place of bind makes the write fail with "Is a directory".
    fs::remove(bind);
    fs::create_directory(bind);
    driver.release(CONTROLLER);
    EXPECT_EQ(out_.text,
              "Cannot attach driver xhci_hcd to 0000:03:00.0 again: Is a directory; "
              "bind it by hand with: echo 0000:03:00.0 > " +
                  bind.string() + "\n");
    EXPECT_EQ(power(), "auto");
}

// A controller restarting on new firmware reads all ones on BAR 0 until it
// has left reset: the driver is bound again only once it answers, or when
// the wait is over (the driver then has its say); a function without a
// mappable resource0 is bound at once.
TEST_F(DriverClaim, BindsAgainOnceTheRestartingControllerAnswers) {
    struct Case {
        const char* name;
        std::string resource0;  // empty: no file
        bool waits;
    };
    // Bytes 0x20 read as a controller that answers; all bytes 0xFF read as one still in reset.
    const Case cases[] = {
        {"answering", std::string(4096, '\x20'), false},
        {"in reset", std::string(4096, '\xFF'), true},
        {"no resource0", "", false},
    };
    for (const Case& c : cases) {
        sysfs_.bind_driver("xhci_hcd");
        const fs::path resource = sysfs_.function_dir() / "resource0";
        fs::remove(resource);
        if (!c.resource0.empty()) {
            write_file(resource, c.resource0);
        }
        // The second argument bounds the wait for the controller to answer; only the in-reset case
        // must take at least 300 ms before binding anyway.
        KernelDriverClaim driver(sysfs_.paths(), 300);
        ASSERT_EQ(claim_on(driver), STATUS_OK) << c.name;
        const auto start = std::chrono::steady_clock::now();
        driver.release(CONTROLLER);
        const auto waited = std::chrono::steady_clock::now() - start;
        // The wait is checked both ways: the answering and no-resource0 cases must bind in under
        // 300 ms.
        EXPECT_EQ(waited >= std::chrono::milliseconds(300), c.waits) << c.name;
        EXPECT_EQ(driver_file("bind"), FUNCTION) << c.name;
        EXPECT_EQ(out_.text, "") << c.name;
    }
}

// Once the function's device folder is gone, the release writes nothing and says nothing.
TEST_F(DriverClaim, AFunctionRemovedDuringItsUpdateHasNothingToGiveBack) {
    sysfs_.bind_driver("xhci_hcd");
    KernelDriverClaim driver = claim();
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    // Removing the function from bus/pci/devices is how the fake shows it was taken away during
    // the update.
    fs::remove(sysfs_.root() / "bus/pci/devices" / FUNCTION);
    driver.release(CONTROLLER);
    EXPECT_EQ(out_.text, "");
    EXPECT_EQ(driver_file("bind"), "");
}

// Two controllers' updates on threads of their own claim at once; each
// release gives back its own function's driver, override and power, and
// nothing of the other's, whichever ends first. The unchecked root is said
// once for the run.
TEST_F(DriverClaim, ClaimsOnTwoFunctionsAtOnceEachGiveBackTheirOwn) {
    // The root has no block device, so it is noted once for the whole run, not once for each
    // thread.
    sysfs_.mounts({SYSTEM_MOUNTS[0], {"0:50", "/", "zfs", "rpool/ROOT/debian"}});
    sysfs_.bind_driver("xhci_hcd");
    // The second function has a driver of its own, ehci-pci, under OTHER_DIR.
    sysfs_.bind_driver("ehci-pci", OTHER_DIR);
    const std::string dirs[2] = {FUNCTION_DIR, OTHER_DIR};
    const std::string names[2] = {FUNCTION, "0000:00:14.0"};
    const std::string drivers[2] = {"bus/pci/drivers/xhci_hcd/", "bus/pci/drivers/ehci-pci/"};
    const PciLocation locations[2] = {CONTROLLER, {0, 0x14, 0}};
    // What a function's files say: override, power, unbind, bind.
    auto state = [&](int i) {
        return sysfs_.file(dirs[i] + "/driver_override") + "|" +
               sysfs_.file(dirs[i] + "/power/control") + "|" + sysfs_.file(drivers[i] + "unbind") +
               "|" + sysfs_.file(drivers[i] + "bind");
    };
    // A claimed function's files: override set, power on, its name in unbind, and bind still
    // empty.
    auto claimed = [&](int i) {
        return std::string(KernelDriverClaim::OVERRIDE_NAME) + "|on|" + names[i] + "|";
    };
    // A released function's files: override cleared, power written back as "auto", and its name in
    // both unbind and bind.
    auto released = [&](int i) { return "\n|auto|" + names[i] + "|" + names[i]; };

    KernelDriverClaim driver = claim();
    // Two rounds, so that each thread is the first to release once.
    for (const int first : {0, 1}) {
        // Each round starts with both drivers bound and both drivers' unbind and bind files empty.
        sysfs_.bind_driver("xhci_hcd");
        sysfs_.bind_driver("ehci-pci", OTHER_DIR);
        for (const std::string& folder : drivers) {
            write_file(sysfs_.root() / folder / "unbind", "");
            write_file(sysfs_.root() / folder / "bind", "");
        }
        // Both threads meet at four points: after both claims, after the first release, after
        // looking at the other function, and before the second release.
        std::barrier step(2);
        std::string seen[2][3];
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                const StatusCode status = driver.claim(locations[i]);
                sysfs_.kernel_unbinds(dirs[i]);
                step.arrive_and_wait();
                // "0 11" means the claim returned 0 (STATUS_OK) and this one object holds both
                // functions.
                seen[i][0] = std::to_string(status) + " " +
                             std::to_string(driver.holds(locations[0])) +
                             std::to_string(driver.holds(locations[1]));
                step.arrive_and_wait();
                if (i == first) {
                    driver.release(locations[i]);
                }
                step.arrive_and_wait();
                // Each thread looks at the function released second, which must still read as
                // claimed, and reports whether its own function is still held.
                seen[i][1] = state(1 - first) + " " + std::to_string(driver.holds(locations[i]));
                step.arrive_and_wait();
                if (i != first) {
                    driver.release(locations[i]);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE("thread " + std::to_string(i) + ", first release by " +
                         std::to_string(first));
            // Both threads saw both claims succeed and both functions held before either release.
            EXPECT_EQ(seen[i][0], "0 11");
            // The first release left the other function claimed.
            EXPECT_EQ(seen[i][1], claimed(1 - first) + " " + std::to_string(i != first));
            // After both releases each function has its own override, power and driver back,
            // whichever went first.
            EXPECT_EQ(state(i), released(i));
            EXPECT_FALSE(driver.holds(locations[i]));
        }
    }
    EXPECT_EQ(out_.text, "");
    EXPECT_EQ(notes_.text,
              "korvfw: the root filesystem (zfs rpool/ROOT/debian) is on no block device the "
              "tool can find; it was not checked for storage behind the controllers\n");
}

// The override keeps other drivers off until the restarting controller
// answers; a driver the kernel bound on its own meanwhile (the function
// removed and found again) is the function's driver back, not a failure.
TEST_F(DriverClaim, TheOverrideStaysUntilTheControllerAnswersAndAKernelBindIsSuccess) {
    sysfs_.bind_driver("xhci_hcd");
    // A resource0 of all 0xFF keeps the controller in reset for the whole 400 ms wait.
    write_file(sysfs_.function_dir() / "resource0", std::string(4096, '\xFF'));
    KernelDriverClaim driver(sysfs_.paths(), 400);
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    std::string during;
    // Halfway through the wait the override must still be set and bind still empty.
    std::thread watch([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        during = override_file() + "|" + driver_file("bind");
    });
    driver.release(CONTROLLER);
    watch.join();
    EXPECT_EQ(during, std::string(KernelDriverClaim::OVERRIDE_NAME) + "|");
    EXPECT_EQ(override_file(), "\n");
    EXPECT_EQ(driver_file("bind"), FUNCTION);

    // Bound again by the kernel before the release: its bind file, which
    // would fail, is not written, and nothing is said.
    fs::remove(sysfs_.function_dir() / "resource0");
    // The driver is bound for the claim, then bound again after the unbind, as the kernel would do
    // on finding the function again.
    sysfs_.bind_driver("xhci_hcd");
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    // bind is turned into a folder so that any write to it would fail and print a line.
    sysfs_.bind_driver("xhci_hcd");
    const fs::path bind = sysfs_.root() / "bus/pci/drivers/xhci_hcd/bind";
    fs::remove(bind);
    fs::create_directory(bind);
    // The release sees the driver already bound, writes no bind, and still clears the override and
    // writes power back.
    driver.release(CONTROLLER);
    EXPECT_EQ(out_.text, "");
    EXPECT_EQ(override_file(), "\n");
    EXPECT_EQ(power(), "auto");
}

// A run killed between its claim and its release leaves its record; the
// next run, whatever it does, puts back what the record names and says so.
TEST_F(DriverClaim, TheNextRunMendsWhatAKilledRunLeft) {
    // Each case starts from a different leftover state, and a fresh claim object, as the next run
    // has, must mend it.
    struct Case {
        const char* name;
        void (*setup)(FakeSysfs&);
        // Before the kill; false: the leftover override alone, no record.
        bool claimed;
        std::string note;
        std::string bind, probe;
    };
    const Case cases[] = {
        {"killed during the update", [](FakeSysfs& s) { s.bind_driver("xhci_hcd"); }, true,
         "korvfw: a run cut short left 0000:03:00.0 without its driver; xhci_hcd is attached "
         "again\n",
         FUNCTION, ""},
        {"no record: the kernel finds the driver",
         [](FakeSysfs& s) { write_file(s.function_dir() / "driver_override", "korvfw-update\n"); },
         false,
         "korvfw: a run cut short left 0000:03:00.0 without its driver; the kernel was asked "
         "to attach the one that matches\n",
         "", FUNCTION},
        {"no record, killed before the unbind",
         [](FakeSysfs& s) {
             s.bind_driver("xhci_hcd");
             write_file(s.function_dir() / "driver_override", "korvfw-update\n");
         },
         false,
         "korvfw: a run cut short left the driver override of 0000:03:00.0 set; it is put "
         "back\n",
         "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSysfs sysfs;
        sysfs.mounts({});
        c.setup(sysfs);
        if (c.claimed) {
            // A claim with no release: the record under run/korvfw names the driver and the power
            // value to put back.
            KernelDriverClaim killed(sysfs.paths());
            ASSERT_EQ(killed.claim(CONTROLLER), STATUS_OK);
            sysfs.kernel_unbinds();
            EXPECT_EQ(sysfs.file("run/korvfw/0000:03:00.0"), "driver xhci_hcd\npower auto\n");
        }
        notes_.text.clear();
        KernelDriverClaim next(sysfs.paths());
        // mend_cut_short_runs reads the records and leftover overrides, puts them back and says so
        // once in a note.
        next.mend_cut_short_runs();
        EXPECT_EQ(notes_.text, c.note);
        EXPECT_EQ(out_.text, "");
        EXPECT_EQ(sysfs.file(std::string(FUNCTION_DIR) + "/driver_override"), "\n");
        // Power reads "auto" only where a record named it and the mend wrote it back; without a
        // record it stays the untouched "auto\n".
        EXPECT_EQ(sysfs.file(std::string(FUNCTION_DIR) + "/power/control"),
                  c.claimed ? "auto" : "auto\n");
        if (fs::exists(sysfs.root() / "bus/pci/drivers/xhci_hcd/bind")) {
            EXPECT_EQ(sysfs.file("bus/pci/drivers/xhci_hcd/bind"), c.bind);
        }
        // With no record naming a driver, the function's name is written to drivers_probe so the
        // kernel attaches the driver that matches.
        EXPECT_EQ(sysfs.file("bus/pci/drivers_probe"), c.probe);
        EXPECT_FALSE(fs::exists(sysfs.root() / "run/korvfw" / FUNCTION));
        // Mended once: a third run finds nothing to say.
        notes_.text.clear();
        // The mend removed the record and the leftover override, so a third run has nothing to
        // say.
        KernelDriverClaim(sysfs.paths()).mend_cut_short_runs();
        EXPECT_EQ(notes_.text, "");
    }
}

// A controller that does not answer stays kept from drivers, its record
// kept; its next update puts back what the first claim recorded, never the
// leftover korvfw-update.
TEST_F(DriverClaim, AControllerThatDoesNotAnswerWaitsForItsNextUpdate) {
    // The override "xhci_hcd\n" exists before the first claim, so that claim's record must keep
    // it.
    sysfs_.bind_driver("xhci_hcd");
    write_file(sysfs_.function_dir() / "driver_override", "xhci_hcd\n");
    KernelDriverClaim killed = claim();
    ASSERT_EQ(claim_on(killed), STATUS_OK);
    // After the claim, an all-0xFF resource0 makes the controller look as if it were still in
    // reset.
    write_file(sysfs_.function_dir() / "resource0", std::string(4096, '\xFF'));
    KernelDriverClaim next(sysfs_.paths(), 50);
    // The controller does not answer within 50 ms, so the mend leaves the override set, binds
    // nothing and keeps the record.
    next.mend_cut_short_runs();
    EXPECT_EQ(notes_.text,
              "korvfw: a run cut short left 0000:03:00.0 without its driver, and it does not "
              "answer; it is kept from drivers until an update of it ends\n");
    EXPECT_EQ(override_file(), KernelDriverClaim::OVERRIDE_NAME);
    EXPECT_EQ(driver_file("bind"), "");

    fs::remove(sysfs_.function_dir() / "resource0");
    // The next claim of the same function takes over the kept record, and its release puts back
    // the recorded "xhci_hcd", not the override the first claim left.
    ASSERT_EQ(claim_on(next), STATUS_OK);
    next.release(CONTROLLER);
    EXPECT_EQ(override_file(), "xhci_hcd");
    EXPECT_EQ(driver_file("bind"), FUNCTION);
    EXPECT_EQ(power(), "auto");
    EXPECT_FALSE(fs::exists(sysfs_.root() / "run/korvfw" / FUNCTION));

    // Without a record: the leftover override is cleared, and the kernel
    // asked for the driver that matches.
    write_file(sysfs_.function_dir() / "driver_override", "korvfw-update\n");
    // Without a driver link and without a record, the claim finds only the leftover override; the
    // release clears it and asks the kernel through drivers_probe.
    fs::remove(sysfs_.function_dir() / "driver");
    ASSERT_EQ(claim_on(next), STATUS_OK);
    next.release(CONTROLLER);
    EXPECT_EQ(override_file(), "\n");
    EXPECT_EQ(sysfs_.file("bus/pci/drivers_probe"), FUNCTION);
    EXPECT_EQ(out_.text, "");
}

// The records' folder is taken only when it is root's own: a link or a
// folder others may write refuses the controller before anything changes.
TEST_F(DriverClaim, ARecordFolderThatIsNotSafeRefusesTheController) {
    // The records' folder is checked before anything is written to the function.
    const fs::path folder = sysfs_.root() / "run/korvfw";
    const fs::path elsewhere = sysfs_.root() / "elsewhere";
    struct Case {
        const char* name;
        std::string why;
    };
    // A link fails as "Not a directory"; a folder anyone may write fails with the tool's own
    // reason.
    const Case cases[] = {{"a link", "Not a directory"},
                          {"writable by others", "it is not a folder of this user's alone"}};
    sysfs_.bind_driver("xhci_hcd");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        if (std::string(c.name) == "a link") {
            fs::create_directories(elsewhere);
            fs::create_directory_symlink(elsewhere, folder);
        } else {
            fs::create_directories(folder);
            // perms::all grants read, write and search to everyone, making the folder one that
            // others may write.
            fs::permissions(folder, fs::perms::all);
        }
        out_.text.clear();
        KernelDriverClaim driver = claim();
        EXPECT_EQ(driver.claim(CONTROLLER), ERR_TRANSFER);
        EXPECT_EQ(out_.text, "Cannot record what the update of 0000:03:00.0 must put back in " +
                                 folder.string() + ": " + c.why + "\n");
        // Override, power and unbind are all as the tree began, so the refusal came before any
        // change.
        EXPECT_EQ(override_file(), "(null)\n");
        EXPECT_EQ(power(), "auto\n");
        EXPECT_EQ(driver_file("unbind"), "");
        // A record planted there is not believed.
        write_file(elsewhere / FUNCTION, "driver evil\n");
        // A record planted where the link pointed is not acted on: the mend writes no note.
        KernelDriverClaim(sysfs_.paths()).mend_cut_short_runs();
        EXPECT_EQ(notes_.text, "");
    }
}

// The name is the four-digit domain 0000, then the bus and device as two lowercase hex digits
// each, then the function after a dot.
TEST(PciFunctionName, IsTheKernelsName) {
    EXPECT_EQ(pci_function_name({0x3a, 0x1f, 7}), "0000:3a:1f.7");
    EXPECT_EQ(pci_function_name({0, 0, 0}), "0000:00:00.0");
}

}  // namespace
}  // namespace korvfw
