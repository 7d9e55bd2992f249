// SPDX-License-Identifier: Apache-2.0
#include "platform/uefi/driver_claim.h"

#include "base/console.h"
#include "base/status.h"
#include "uefi_runtime/firmware.h"

namespace korvfw {
namespace {

// Packs bus into bits 16 and up, device into bits 8 to 15 and function into bits 0 to 7: bus 3,
// device 0, function 1 gives 0x30001. The segment is left out, as only segment 0 is searched.
unsigned key_of(PciLocation location) {
    return (static_cast<unsigned>(location.bus) << 16) |
           (static_cast<unsigned>(location.device) << 8) | location.function;
}

// The handle of the firmware's PCI I/O instance at location (segment 0), or
// nullptr; found_io is set to the instance.
EFI_HANDLE handle_of(PciLocation location, EFI_PCI_IO_PROTOCOL*& found_io) {
    EFI_GUID pci_io_guid = EFI_PCI_IO_PROTOCOL_GUID;
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    // If the handles cannot be listed, the location counts as unclaimed by any driver, and claim
    // returns STATUS_OK with nothing recorded.
    if (uefi_call_wrapper(BS->LocateHandleBuffer, 5, ByProtocol, &pci_io_guid, nullptr, &count,
                          &handles) != EFI_SUCCESS) {
        return nullptr;
    }
    EFI_HANDLE found = nullptr;
    // Stops at the first matching instance. A handle whose protocol cannot be opened, or whose
    // location cannot be read, is passed over.
    for (UINTN i = 0; i < count && found == nullptr; ++i) {
        void* interface = nullptr;
        if (uefi_call_wrapper(BS->HandleProtocol, 3, handles[i], &pci_io_guid, &interface) !=
            EFI_SUCCESS) {
            continue;
        }
        auto* pci_io = static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
        UINTN segment = 0, bus = 0, device = 0, function = 0;
        if (uefi_call_wrapper(pci_io->GetLocation, 5, pci_io, &segment, &bus, &device, &function) ==
                EFI_SUCCESS &&
            segment == 0 && bus == static_cast<UINTN>(location.bus) &&
            device == static_cast<UINTN>(location.device) &&
            function == static_cast<UINTN>(location.function)) {
            found = handles[i];
            found_io = pci_io;
        }
    }
    // The handle array is freed whether or not a match was found; only the chosen handle and its
    // interface leave this function.
    FreePool(handles);
    return found;
}

}  // namespace

StatusCode FirmwareDriverClaim::claim(PciLocation location) {
    EFI_PCI_IO_PROTOCOL* pci_io = nullptr;
    EFI_HANDLE handle = handle_of(location, pci_io);
    // No firmware instance sits here, so nothing is recorded: holds stays false and release does
    // nothing.
    if (handle == nullptr) {
        return STATUS_OK;
    }
    // With no driver image and no child handle given, every driver on the handle is disconnected.
    const EFI_STATUS status =
        uefi_call_wrapper(BS->DisconnectController, 3, handle, nullptr, nullptr);
    if (status != EFI_SUCCESS) {
        console_print("Cannot stop the firmware's drivers on %s: %s\n",
                      pci_function_name(location).c_str(), efi::status_text(status));
        // On this path nothing is recorded, so a later release does not try to reconnect a
        // controller that was never stopped.
        return ERR_TRANSFER;
    }
    // The driver leaves the function as it found it, which may be as a
    // master of the bus: nothing may reach memory from it while its firmware
    // is replaced. The driver sets it again when it is connected again.
    uefi_call_wrapper(pci_io->Attributes, 4, pci_io, EfiPciIoAttributeOperationDisable,
                      EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr);
    // Recorded only after a successful disconnect. A second claim of the same location adds a
    // second entry, and each release removes only one.
    held_.emplace_back(key_of(location), handle);
    return STATUS_OK;
}

bool FirmwareDriverClaim::holds(PciLocation location) const {
    for (const auto& [key, handle] : held_) {
        if (key == key_of(location)) {
            return true;
        }
    }
    return false;
}

void FirmwareDriverClaim::release(PciLocation location) {
    auto found = held_.begin();
    while (found != held_.end() && found->first != key_of(location)) {
        ++found;
    }
    if (found == held_.end()) {
        return;
    }
    EFI_HANDLE handle = found->second;
    // The entry is removed before reconnecting, so a failed reconnect is reported once and never
    // retried by a later release.
    held_.erase(found);
    // The last argument, TRUE, connects recursively, so drivers of any child handles are started
    // again too.
    const EFI_STATUS status =
        uefi_call_wrapper(BS->ConnectController, 4, handle, nullptr, nullptr, TRUE);
    // EFI_NOT_FOUND is not reported; any other failure is printed but not returned, as release has
    // no result.
    if (status != EFI_SUCCESS && status != EFI_NOT_FOUND) {
        console_print("Cannot start the firmware's drivers on %s again: %s\n",
                      pci_function_name(location).c_str(), efi::status_text(status));
    }
}

}  // namespace korvfw
