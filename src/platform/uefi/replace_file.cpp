// SPDX-License-Identifier: Apache-2.0
// Replacing a file whole in korvfw.efi, through the shell: the data goes to
// ".NAME.tmp" in the same folder, is flushed, and only then does the old
// file go and the new one take its name. The FAT file systems of the
// firmware have no links to be written through; an interruption leaves the
// old file, or the complete new one under its own or the temporary name.
#include "platform/replace_file.h"

#include <cstring>

#include "uefi_runtime/firmware.h"

namespace korvfw {
namespace {

constexpr std::size_t NAME_CAPACITY = 512;

// Removes the file at name, if there is one. A folder is left alone and
// refused.
EFI_STATUS remove_file(EFI_SHELL_PROTOCOL* shell, const CHAR16* name) {
    SHELL_FILE_HANDLE file = nullptr;
    EFI_STATUS status = uefi_call_wrapper(shell->OpenFileByName, 3, name, &file,
                                          EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
    if (status == EFI_NOT_FOUND) {
        return EFI_SUCCESS;
    }
    if (status != EFI_SUCCESS) {
        return status;
    }
    EFI_FILE_INFO* info = uefi_call_wrapper(shell->GetFileInfo, 1, file);
    const bool folder = info == nullptr || (info->Attribute & EFI_FILE_DIRECTORY) != 0;
    if (info != nullptr) {
        FreePool(info);
    }
    if (folder) {
        uefi_call_wrapper(shell->CloseFile, 1, file);
        return EFI_ACCESS_DENIED;
    }
    // DeleteFile closes the handle whatever it returns.
    return uefi_call_wrapper(shell->DeleteFile, 1, file);
}

EFI_STATUS write_whole(EFI_SHELL_PROTOCOL* shell, SHELL_FILE_HANDLE file, const void* data,
                       std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        UINTN done = size;
        const EFI_STATUS status =
            uefi_call_wrapper(shell->WriteFile, 3, file, &done, const_cast<char*>(bytes));
        if (status != EFI_SUCCESS) {
            return status;
        }
        if (done == 0) {
            return EFI_VOLUME_FULL;
        }
        bytes += done;
        size -= done;
    }
    return uefi_call_wrapper(shell->FlushFile, 1, file);
}

// Gives the open file the name leaf (a name without a folder) in its folder.
EFI_STATUS rename_to(EFI_SHELL_PROTOCOL* shell, SHELL_FILE_HANDLE file, const CHAR16* leaf) {
    EFI_FILE_INFO* info = uefi_call_wrapper(shell->GetFileInfo, 1, file);
    if (info == nullptr) {
        return EFI_DEVICE_ERROR;
    }
    std::size_t leaf_length = 0;
    while (leaf[leaf_length] != 0) {
        ++leaf_length;
    }
    const std::size_t size = SIZE_OF_EFI_FILE_INFO + (leaf_length + 1) * sizeof(CHAR16);
    auto* renamed = static_cast<EFI_FILE_INFO*>(AllocatePool(size));
    if (renamed == nullptr) {
        FreePool(info);
        return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(renamed, info, SIZE_OF_EFI_FILE_INFO);
    FreePool(info);
    renamed->Size = size;
    std::memcpy(renamed->FileName, leaf, (leaf_length + 1) * sizeof(CHAR16));
    const EFI_STATUS status = uefi_call_wrapper(shell->SetFileInfo, 2, file, renamed);
    FreePool(renamed);
    return status;
}

}  // namespace

bool replace_file(const std::filesystem::path& path, const void* data, std::size_t size,
                  std::string& error) {
    EFI_SHELL_PROTOCOL* shell = efi::shell();
    if (shell == nullptr) {
        error = efi::status_text(EFI_UNSUPPORTED);
        return false;
    }
    const std::string& target = path.native();
    const std::size_t slash = target.find_last_of("/\\");
    const std::size_t leaf_at = slash == std::string::npos ? 0 : slash + 1;
    const std::string temp = target.substr(0, leaf_at) + "." + target.substr(leaf_at) + ".tmp";
    CHAR16 target_name[NAME_CAPACITY];
    CHAR16 temp_name[NAME_CAPACITY];
    if (leaf_at == target.size() || !efi::wide_name(target.c_str(), target_name, NAME_CAPACITY) ||
        !efi::wide_name(temp.c_str(), temp_name, NAME_CAPACITY)) {
        error = efi::status_text(EFI_INVALID_PARAMETER);
        return false;
    }
    EFI_STATUS status = remove_file(shell, temp_name);
    SHELL_FILE_HANDLE file = nullptr;
    if (status == EFI_SUCCESS) {
        status = uefi_call_wrapper(shell->OpenFileByName, 3, temp_name, &file,
                                   EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE);
    }
    if (status != EFI_SUCCESS) {
        error = efi::status_text(status);
        return false;
    }
    status = write_whole(shell, file, data, size);
    if (status == EFI_SUCCESS) {
        status = remove_file(shell, target_name);
    }
    if (status == EFI_SUCCESS) {
        status = rename_to(shell, file, target_name + leaf_at);
    }
    if (status != EFI_SUCCESS) {
        uefi_call_wrapper(shell->DeleteFile, 1, file);
        error = efi::status_text(status);
        return false;
    }
    uefi_call_wrapper(shell->CloseFile, 1, file);
    return true;
}

}  // namespace korvfw
