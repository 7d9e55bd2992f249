// SPDX-License-Identifier: Apache-2.0
// Read before every source of korvfw.efi. The firmware runs one thread, and
// the application is built without exceptions.
#pragma once

// Thread-local storage is plain storage: there is one thread, and no thread
// pointer set up for the application to reach a thread-local block through.
#define thread_local

// No exception is ever thrown: a try block is the code that runs when none is,
// and its handlers are never entered (libstdc++'s own __try and __catch).
// clang-format off
#define try if (true)
#define catch(...) if (false)
// clang-format on
