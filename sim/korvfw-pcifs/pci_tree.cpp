// SPDX-License-Identifier: Apache-2.0
#include "sim/korvfw-pcifs/pci_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/bytes.h"
#include "pci/config_access.h"

namespace korvfw::sim {
namespace {

// Gives "0x", at least `digits` lower-case hex digits and a line end. Vendor 0x1234 gives
// "0x1234\n", seven bytes.
std::string hex_text(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x\n", digits, value);
    return text;
}

std::string vendor_text(const Controller& controller) {
    return hex_text(controller.setup().vendor_id, 4);
}

std::string device_text(const Controller& controller) {
    return hex_text(controller.setup().device_id, 4);
}

std::string class_text(const Controller& controller) {
    // Config byte 0x0B is placed highest and 0x09 lowest. Bytes 0x0B = 0x02, 0x0A = 0x00 and 0x09
    // = 0x00 give "0x020000\n".
    return hex_text(static_cast<unsigned>(controller.stored_config_byte(0x0B)) << 16 |
                        static_cast<unsigned>(controller.stored_config_byte(0x0A)) << 8 |
                        controller.stored_config_byte(0x09),
                    6);
}

// The root folder holds exactly these three names; list returns them in this order.
constexpr std::string_view DEVICES = "devices";
constexpr std::string_view DRIVERS = "drivers";
constexpr std::string_view DRIVERS_PROBE = "drivers_probe";

// Splits "/a/b/c" into its components; empty components are dropped.
std::vector<std::string_view> components(std::string_view path) {
    // Example: "//devices/0000:00:1f.3/" gives "devices" and "0000:00:1f.3". The views point into
    // `path`, so they last only as long as its text.
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty()) {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// Accepts lower-case hex digits only, so "0A" gives -1, and an empty text gives 0. Callers pass
// one or two digits, so the shift cannot overflow.
int hex_value(std::string_view text) {
    int value = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) {
            return -1;
        }
        value = value << 4 | digit;
    }
    return value;
}

Node directory() {
    Node node;
    node.type = Node::DIRECTORY;
    node.mode = S_IFDIR | 0755;
    return node;
}

}  // namespace

// Each entry is one file of a function folder: its name, permission bits, kind and, for TEXT
// files, the function that renders its contents. config has no renderer because config_access
// serves it.
const std::vector<FunctionFile> FUNCTION_FILES = {
    {"config", 0644, FunctionFile::CONFIG, nullptr},
    {"vendor", 0444, FunctionFile::TEXT, vendor_text},
    {"device", 0444, FunctionFile::TEXT, device_text},
    {"class", 0444, FunctionFile::TEXT, class_text},
};

// Only the kernel's own spelling names a function: lower-case hex, domain 0.
Controller* PciTree::function_by_name(std::string_view name) const {
    // Example: "0000:00:1f.3" gives bus 0, device 0x1f = 31 and function 3. Any other length or
    // separator, or an upper-case digit, resolves to nothing.
    if (name.size() != 12 || name.substr(0, 5) != "0000:" || name[7] != ':' || name[10] != '.') {
        return nullptr;
    }
    const int bus = hex_value(name.substr(5, 2));
    const int device = hex_value(name.substr(8, 2));
    const int function = hex_value(name.substr(11, 1));
    // Two hex digits cannot exceed 255, so bus needs no upper check. Device 0x20 or above and
    // function 8 to f are refused here.
    if (bus < 0 || device < 0 || device > 31 || function < 0 || function > 7) {
        return nullptr;
    }
    Controller* controller = machine_.controller_at({bus, device, function});
    // A controller marked removed is treated as absent, so its folder disappears from every path
    // at once.
    return controller != nullptr && !controller->removed() ? controller : nullptr;
}

Node PciTree::lookup(std::string_view path) const {
    // Callers that already hold lock_, such as list, call lookup_locked instead.
    const std::lock_guard hold(lock_);
    return lookup_locked(path);
}

// No components means the root folder. drivers/... goes to binding_lookup with no controller, and
// drivers_probe alone is a write-only file. Under devices, NAME is a function folder, NAME/FILE is
// one of FUNCTION_FILES, and driver, power and driver_override go to binding_lookup. Anything else
// is an empty Node.
Node PciTree::lookup_locked(std::string_view path) const {
    const std::vector<std::string_view> parts = components(path);
    if (parts.empty()) {
        return directory();
    }
    if (parts[0] == DRIVERS) {
        return parts.size() == 1 ? directory() : binding_lookup(parts, nullptr);
    }
    if (parts[0] == DRIVERS_PROBE && parts.size() == 1) {
        Node node;
        node.type = Node::FILE;
        node.mode = S_IFREG | 0200;
        node.size = 4096;
        node.binding = BindingFile::PROBE;
        return node;
    }
    if (parts[0] != DEVICES) {
        return {};
    }
    if (parts.size() == 1) {
        return directory();
    }
    Controller* controller = function_by_name(parts[1]);
    // Four components (devices, NAME, power, control) is the deepest valid path, so anything
    // deeper is refused before the power branch.
    if (controller == nullptr || parts.size() > 4) {
        return {};
    }
    if (parts.size() > 2 &&
        (parts[2] == "driver" || parts[2] == "power" || parts[2] == "driver_override")) {
        return binding_lookup(parts, controller);
    }
    // Outside the binding names, only depth three (a function file) is left; devices/NAME/config/x
    // is missing.
    if (parts.size() > 3) {
        return {};
    }
    Node node = directory();
    node.controller = controller;
    if (parts.size() == 2) {
        return node;
    }
    for (const FunctionFile& file : FUNCTION_FILES) {
        if (parts[2] == file.name) {
            node.type = Node::FILE;
            node.mode = S_IFREG | file.mode;
            node.file = &file;
            // A text file's size is its text rendered at lookup time, so a stat sees the current
            // length: vendor reports 7.
            node.size = file.kind == FunctionFile::CONFIG ? CONFIG_FILE_BYTES
                                                          : file.text(*controller).size();
            return node;
        }
    }
    return {};
}

std::vector<std::string> PciTree::list(std::string_view path) const {
    const std::lock_guard hold(lock_);
    const Node node = lookup_locked(path);
    std::vector<std::string> names;
    if (node.type != Node::DIRECTORY) {
        return names;
    }
    // Each branch matches a folder that lookup_locked accepts: the root; a function's power folder
    // (three components with a controller); a function folder; drivers or drivers/NAME; and
    // devices.
    const std::vector<std::string_view> parts = components(path);
    if (parts.empty()) {
        names = {std::string(DEVICES), std::string(DRIVERS), std::string(DRIVERS_PROBE)};
    } else if (node.controller != nullptr && parts.size() == 3) {
        names = {"control"};
    } else if (node.controller != nullptr) {
        for (const FunctionFile& file : FUNCTION_FILES) {
            names.emplace_back(file.name);
        }
        names.emplace_back("power");
        names.emplace_back("driver_override");
        // driver is listed only while a driver is bound, just as binding_lookup finds the link
        // only then.
        if (!node.controller->bound_driver().empty()) {
            names.emplace_back("driver");
        }
    } else if (parts[0] == DRIVERS) {
        names = parts.size() == 1 ? driver_names() : std::vector<std::string>{"bind", "unbind"};
    } else if (parts[0] == DEVICES) {
        // Functions come in the machine's order, with removed ones skipped.
        for (std::size_t i = 0; i < machine_.controller_count(); ++i) {
            const Controller& controller = machine_.controller(i);
            if (!controller.removed()) {
                names.push_back(pci_function_name(controller.location()));
            }
        }
    }
    return names;
}

// The Node is the copy made at open, so its controller and file are those the path had then. The
// removal check runs at every read under lock_, which is how a function removed after open answers
// ENODEV.
long PciTree::read(const Node& node, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
    const std::lock_guard hold(lock_);
    // Binding files are served first because they carry no FunctionFile, so the node.file uses
    // below would have nothing to read.
    if (node.type == Node::FILE && node.binding != BindingFile::NONE) {
        return binding_read(node, out, size, offset);
    }
    if (node.type != Node::FILE || node.controller == nullptr) {
        return -EISDIR;
    }
    if (node.controller->removed()) {
        return -ENODEV;
    }
    if (node.file->kind == FunctionFile::CONFIG) {
        return config_access(*node.controller, out, size, offset, false);
    }
    const std::string text = node.file->text(*node.controller);
    // A read at or past the end gives 0 bytes, the end of file. A read at offset 3 of "0x1234\n"
    // with size 100 gives the 4 bytes "234\n".
    if (offset >= text.size()) {
        return 0;
    }
    const std::size_t count = std::min<std::size_t>(size, text.size() - offset);
    text.copy(reinterpret_cast<char*>(out), count, offset);
    return static_cast<long>(count);
}

long PciTree::write(const Node& node, const std::uint8_t* data, std::size_t size,
                    std::uint64_t offset) {
    const std::lock_guard hold(lock_);
    // Binding writes ignore the offset: each write is taken whole as one command.
    if (node.type == Node::FILE && node.binding != BindingFile::NONE) {
        return binding_write(node, data, size);
    }
    if (node.type != Node::FILE || node.controller == nullptr) {
        return -EISDIR;
    }
    if (node.controller->removed()) {
        return -ENODEV;
    }
    // Only config is writable; text files give EACCES here even if a write reaches them.
    if (node.file->kind != FunctionFile::CONFIG) {
        return -EACCES;
    }
    // With write true, config_access only reads from the buffer, so the caller's data is left as
    // it was.
    return config_access(*node.controller, const_cast<std::uint8_t*>(data), size, offset, true);
}

// Mechanism #1 on the machine, one access per piece: the same port sequence
// the tool's accessors make, so the machine counts and times it alike.
long PciTree::config_access(Controller& controller, std::uint8_t* bytes, std::size_t size,
                            std::uint64_t offset, bool write) {
    // Offsets at or past CONFIG_FILE_BYTES move nothing, and a longer request is cut to what
    // remains.
    if (offset >= CONFIG_FILE_BYTES) {
        return 0;
    }
    size = std::min<std::size_t>(size, CONFIG_FILE_BYTES - offset);
    // before_access_ runs once per call, before any port access, with its stored context.
    if (before_access_ != nullptr) {
        before_access_(before_access_context_);
    }
    // A refusal left over from earlier is cleared, so only this call's accesses can end it with
    // EPERM.
    machine_.clear_refusal();
    const PciLocation location = controller.location();
    std::size_t done = 0;
    while (done < size) {
        const std::uint32_t reg = static_cast<std::uint32_t>(offset + done);
        // A piece is a dword only when the register is 4-aligned and four bytes remain; otherwise
        // it is one byte. Example: offset 2 and size 8 go as bytes at 2 and 3, a dword at 4, then
        // bytes at 8 and 9, which is five accesses.
        const bool dword = (reg & 3) == 0 && size - done >= 4;
        // Every piece counts once, including one that then fails.
        ++config_file_accesses_;
        machine_.port_out32(CONFIG_ADDRESS, config_address(location, reg));
        if (dword) {
            if (write) {
                machine_.port_out32(CONFIG_DATA, load_le32(bytes + done));
            } else {
                store_le32(bytes + done, machine_.port_in32(CONFIG_DATA));
            }
            done += 4;
        } else {
            // The byte lane is CONFIG_DATA plus the register's low two bits: register 0x0D uses
            // CONFIG_DATA + 1.
            const auto port = static_cast<std::uint16_t>(CONFIG_DATA + (reg & 3));
            if (write) {
                machine_.port_out8(port, bytes[done]);
            } else {
                bytes[done] = machine_.port_in8(port);
            }
            done += 1;
        }
        // Checked after every piece: an access that leaves the function removed stops the call at
        // once, and the pieces already done stay done.
        if (controller.removed()) {
            return -ENODEV;
        }
        // A refused piece ends the call with EPERM, and the bytes already moved are not undone.
        // The refusal is cleared so the next access starts fresh.
        if (machine_.refused()) {
            machine_.clear_refusal();
            return -EPERM;
        }
    }
    // Success reports the clipped size, not the size asked for.
    return static_cast<long>(size);
}

// --- The driver binding ---

// Every driver that the machine file names, each once, in file order: the
// drivers the kernel has loaded, whether bound now or not.
std::vector<std::string> PciTree::driver_names() const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < machine_.controller_count(); ++i) {
        const Controller& controller = machine_.controller(i);
        // Each controller adds its configured driver and then its matching driver, with empty
        // names skipped and repeats kept at their first place. Controllers with (a, b) and (b, c)
        // give a, b, c.
        for (const std::string& driver :
             {controller.setup().driver, controller.matching_driver()}) {
            if (!driver.empty() && std::find(names.begin(), names.end(), driver) == names.end()) {
                names.push_back(driver);
            }
        }
    }
    return names;
}

// drivers/NAME[/bind|/unbind] (controller nullptr), or a function's driver
// link, power folder and power/control.
Node PciTree::binding_lookup(const std::vector<std::string_view>& parts,
                             Controller* controller) const {
    Node node;
    if (controller == nullptr) {
        const std::vector<std::string> drivers = driver_names();
        // A driver folder exists only for a name from driver_names, so an empty name never
        // appears. Anything below bind or unbind is refused by the size check.
        if (parts.size() > 3 ||
            std::find(drivers.begin(), drivers.end(), parts[1]) == drivers.end()) {
            return {};
        }
        if (parts.size() == 2) {
            return directory();
        }
        if (parts[2] != "bind" && parts[2] != "unbind") {
            return {};
        }
        node.type = Node::FILE;
        node.mode = S_IFREG | 0200;
        node.size = 4096;  // what sysfs gives every attribute
        node.binding = parts[2] == "bind" ? BindingFile::BIND : BindingFile::UNBIND;
        // The name is copied because the view points into the request's path, and the Node
        // outlives that path once it is kept with an open file.
        node.driver = std::string(parts[1]);
        return node;
    }
    if (parts[2] == "driver_override") {
        if (parts.size() != 3) {
            return {};
        }
        node.type = Node::FILE;
        node.mode = S_IFREG | 0644;
        node.size = 4096;
        node.controller = controller;
        node.binding = BindingFile::DRIVER_OVERRIDE;
        return node;
    }
    if (parts[2] == "driver") {
        // The link exists only while a driver is bound. Its size is the target's length: bound
        // "foo" gives "../../drivers/foo", 17 characters.
        if (parts.size() != 3 || controller->bound_driver().empty()) {
            return {};
        }
        node.type = Node::LINK;
        node.mode = S_IFLNK | 0777;
        node.controller = controller;
        node.target = "../../" + std::string(DRIVERS) + "/" + controller->bound_driver();
        node.size = node.target.size();
        return node;
    }
    // devices/NAME/power is a folder whose only entry is control.
    if (parts.size() == 3) {
        node = directory();
        node.controller = controller;
        return node;
    }
    if (parts[3] != "control") {
        return {};
    }
    node.type = Node::FILE;
    node.mode = S_IFREG | 0644;
    node.size = 4096;
    node.controller = controller;
    node.binding = BindingFile::POWER_CONTROL;
    return node;
}

long PciTree::binding_read(const Node& node, std::uint8_t* out, std::size_t size,
                           std::uint64_t offset) const {
    // Only power/control and driver_override can be read. bind, unbind and drivers_probe give
    // EACCES, as their 0200 mode does at open.
    if (node.binding != BindingFile::POWER_CONTROL &&
        node.binding != BindingFile::DRIVER_OVERRIDE) {
        return -EACCES;
    }
    if (node.controller->removed()) {
        return -ENODEV;
    }
    std::string text = node.controller->power_control() + "\n";
    // The power text is built first and then replaced for driver_override; an unset override reads
    // "(null)\n".
    if (node.binding == BindingFile::DRIVER_OVERRIDE) {
        const std::string& name = node.controller->driver_override();
        text = (name.empty() ? std::string("(null)") : name) + "\n";
    }
    if (offset >= text.size()) {
        return 0;
    }
    const std::size_t count = std::min<std::size_t>(size, text.size() - offset);
    text.copy(reinterpret_cast<char*>(out), count, offset);
    return static_cast<long>(count);
}

// The kernel takes the written text without its line end. Unbinding a
// function that this driver does not hold, or binding one that is not free,
// fails as the kernel's files do (ENODEV, EBUSY).
long PciTree::binding_write(const Node& node, const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // Only one trailing line end is removed: "on\n\n" becomes "on\n" and is refused.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    if (node.binding == BindingFile::POWER_CONTROL) {
        if (node.controller->removed()) {
            return -ENODEV;
        }
        // Only "on" and "auto" are accepted. On success the whole written size is returned, line
        // end included.
        if (text != "on" && text != "auto") {
            return -EINVAL;
        }
        node.controller->set_power_control(text);
        return static_cast<long>(size);
    }
    if (node.binding == BindingFile::DRIVER_OVERRIDE) {
        if (node.controller->removed()) {
            return -ENODEV;
        }
        // An empty text (a line end alone) clears it.
        node.controller->set_driver_override(text);
        return static_cast<long>(size);
    }
    // For bind, unbind and drivers_probe, the text must name a present function exactly as
    // function_by_name accepts it; anything else is ENODEV.
    Controller* controller = function_by_name(text);
    if (controller == nullptr) {
        return -ENODEV;
    }
    const Faults& faults = controller->setup().faults;
    if (node.binding == BindingFile::PROBE) {
        // The kernel binds the driver that matches, the override's when one
        // is set; finding none, or one whose probe fails, is no error.
        const std::string& wanted = controller->driver_override().empty()
                                        ? controller->matching_driver()
                                        : controller->driver_override();
        const std::vector<std::string> drivers = driver_names();
        // The wanted driver must be one the machine file names. A function that is already bound
        // is left as it is, and every outcome returns the full size.
        if (controller->bound_driver().empty() && !faults.driver_refuses_bind &&
            std::find(drivers.begin(), drivers.end(), wanted) != drivers.end()) {
            controller->set_bound_driver(wanted);
        }
        return static_cast<long>(size);
    }
    if (node.binding == BindingFile::UNBIND) {
        // Only the driver now bound may unbind. An unbound function has an empty name, which never
        // matches, because node.driver always comes from driver_names.
        if (controller->bound_driver() != node.driver) {
            return -ENODEV;
        }
        // The fault is tested after ownership, so a wrong driver still gets ENODEV, not EBUSY.
        if (faults.driver_refuses_unbind) {
            return -EBUSY;
        }
        controller->set_bound_driver("");
        return static_cast<long>(size);
    }
    // Bind checks run in a fixed order: busy, then the override, then the refusal fault. A failure
    // at any step leaves the binding unchanged.
    if (!controller->bound_driver().empty()) {
        return -EBUSY;
    }
    // With an override, the kernel matches the function to that driver only.
    if (!controller->driver_override().empty() && controller->driver_override() != node.driver) {
        return -ENODEV;
    }
    if (faults.driver_refuses_bind) {
        return -ENODEV;
    }
    controller->set_bound_driver(node.driver);
    return static_cast<long>(size);
}

}  // namespace korvfw::sim
