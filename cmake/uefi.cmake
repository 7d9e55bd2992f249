# SPDX-License-Identifier: Apache-2.0
# korvfw.efi: the tool as a UEFI application, built from the same library
# sources wherever gnu-efi is installed. The firmware platform backend lives in
# src/platform/uefi, the small runtime that stands in for the C and C++
# libraries in src/uefi_runtime.
option(KORVFW_UEFI "Build korvfw.efi where gnu-efi is installed" ON)

set(KORVFW_GNU_EFI_LIB_DIR /usr/lib CACHE PATH "Folder of gnu-efi's crt0, linker script and libraries")
set(KORVFW_GNU_EFI_INCLUDE_DIR /usr/include/efi CACHE PATH "Folder of gnu-efi's headers")
find_program(KORVFW_OBJCOPY objcopy)
find_program(KORVFW_LD ld)

set(korvfw_efi_needs
    ${KORVFW_GNU_EFI_INCLUDE_DIR}/efi.h
    ${KORVFW_GNU_EFI_LIB_DIR}/crt0-efi-x86_64.o
    ${KORVFW_GNU_EFI_LIB_DIR}/elf_x86_64_efi.lds
    ${KORVFW_GNU_EFI_LIB_DIR}/libefi.a
    ${KORVFW_GNU_EFI_LIB_DIR}/libgnuefi.a)
set(korvfw_efi_missing "")
foreach(file ${korvfw_efi_needs})
    if(NOT EXISTS ${file})
        set(korvfw_efi_missing ${file})
        break()
    endif()
endforeach()

if(NOT KORVFW_UEFI)
    message(STATUS "korvfw.efi: not built (KORVFW_UEFI=OFF)")
elseif(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    message(STATUS "korvfw.efi: not built (needs an x86-64 build machine)")
elseif(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(STATUS "korvfw.efi: not built (needs GCC, found ${CMAKE_CXX_COMPILER_ID})")
elseif(korvfw_efi_missing)
    message(STATUS "korvfw.efi: not built (gnu-efi not found: no ${korvfw_efi_missing})")
elseif(NOT KORVFW_OBJCOPY OR NOT KORVFW_LD)
    message(STATUS "korvfw.efi: not built (ld or objcopy not found)")
elseif(KORVFW_SANITIZE OR KORVFW_TSAN)
    message(STATUS "korvfw.efi: not built (sanitizer builds)")
else()
    message(STATUS "korvfw.efi: built with gnu-efi from ${KORVFW_GNU_EFI_LIB_DIR}")
    set(KORVFW_EFI_BUILT ON)
    add_subdirectory(${PROJECT_SOURCE_DIR}/src/uefi_runtime ${CMAKE_BINARY_DIR}/uefi)
endif()
