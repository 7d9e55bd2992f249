// SPDX-License-Identifier: Apache-2.0
// The few compiled parts of the C++ library that the tool's headers reach.
//
// std::thread: the firmware runs one thread. Controllers' blocks run at once
// only on a port backend that says so (PortIo::parallel_functions); the
// firmware's in and out instructions do not, so the blocks run one after
// another and no thread is ever started. Starting one anyway ends the run.
//
// std::filesystem::path: the tool names its files by plain names and reads
// them back with native(); a path is kept as its text alone.
#include <exception>
#include <filesystem>
#include <new>
#include <thread>

#include "uefi_runtime/firmware.h"

namespace std {

const nothrow_t nothrow{};

[[noreturn]] void terminate() noexcept {
    korvfw::efi::fatal("terminate called");
}

thread::_State::~_State() = default;

void thread::_M_start_thread(_State_ptr, void (*)()) {
    korvfw::efi::fatal("no threads in the firmware");
}

void thread::join() {}

namespace filesystem {
inline namespace __cxx11 {

path::_List::_List() = default;

void path::_List::_Impl_deleter::operator()(_Impl*) const noexcept {}

void path::_M_split_cmpts() {}

}  // namespace __cxx11
}  // namespace filesystem
}  // namespace std
