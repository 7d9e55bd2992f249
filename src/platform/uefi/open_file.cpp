// SPDX-License-Identifier: Apache-2.0
// Opening a file for reading in korvfw.efi: through the shell, relative to
// its current folder; only a file that is not a folder is kept.
#include "platform/open_file.h"

#include "uefi_runtime/firmware.h"

namespace korvfw {

int open_regular_file(const char* path, std::uint64_t& size, std::string& error) {
    EFI_SHELL_PROTOCOL* shell = efi::shell();
    CHAR16 name[512];
    if (shell == nullptr) {
        error = efi::status_text(EFI_UNSUPPORTED);
        return -1;
    }
    if (!efi::wide_name(path, name, sizeof name / sizeof name[0])) {
        error = efi::status_text(EFI_BAD_BUFFER_SIZE);
        return -1;
    }
    SHELL_FILE_HANDLE file = nullptr;
    const EFI_STATUS status =
        uefi_call_wrapper(shell->OpenFileByName, 3, name, &file, EFI_FILE_MODE_READ);
    if (status != EFI_SUCCESS) {
        error = efi::status_text(status);
        return -1;
    }
    EFI_FILE_INFO* info = uefi_call_wrapper(shell->GetFileInfo, 1, file);
    if (info == nullptr) {
        uefi_call_wrapper(shell->CloseFile, 1, file);
        error = efi::status_text(EFI_DEVICE_ERROR);
        return -1;
    }
    const bool folder = (info->Attribute & EFI_FILE_DIRECTORY) != 0;
    size = info->FileSize;
    FreePool(info);
    if (folder) {
        uefi_call_wrapper(shell->CloseFile, 1, file);
        error = "not a regular file";
        return -1;
    }
    const int fd = efi::descriptor_adopt(file);
    if (fd < 0) {
        error = efi::status_text(EFI_OUT_OF_RESOURCES);
    }
    return fd;
}

}  // namespace korvfw
