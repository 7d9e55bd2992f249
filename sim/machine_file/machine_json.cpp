// SPDX-License-Identifier: Apache-2.0
// Reading a machine file's JSON text into a setup: every key checked, every
// message naming the key and the controller.
#include <initializer_list>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "flash/catalogue.h"
#include "sim/machine_file/machine_file.h"

namespace korvfw::sim {

namespace {

using nlohmann::json;

// Every key a controller object may carry. `read` refuses any other key only after bus, device and
// function are read, so the message already names the location.
const std::initializer_list<std::string_view> CONTROLLER_KEYS = {
    "bus",       "device",          "function",       "vendor_id",
    "device_id", "running_version", "probe_byte",     "flash_part",
    "flash_id",  "flash_size",      "flash_file",     "faults",
    "driver",    "matching_driver", "driver_override"};
// Keys accepted inside "faults". The four that `fault_flag` knows are true/false switches; the
// other four are counted limits set through `fault_limit`.
const std::initializer_list<std::string_view> FAULT_KEYS = {
    "stall_after_commands",   "vanish_after_commands",
    "removed_after_commands", "refuse_config_writes_after_commands",
    "write_protected",        "driver_refuses_unbind",
    "driver_refuses_bind",    "not_ready_after_activation"};

// The switch a true/false fault key sets; nullptr for the counted keys.
bool* fault_flag(Faults& faults, std::string_view key) {
    if (key == "write_protected") {
        return &faults.write_protected;
    }
    if (key == "driver_refuses_unbind") {
        return &faults.driver_refuses_unbind;
    }
    if (key == "driver_refuses_bind") {
        return &faults.driver_refuses_bind;
    }
    if (key == "not_ready_after_activation") {
        return &faults.not_ready_after_activation;
    }
    return nullptr;
}

// The longest driver name a machine file may give.
constexpr std::size_t MAX_DRIVER_NAME = 64;

// The limit a counted fault key sets.
std::optional<std::uint64_t>& fault_limit(Faults& faults, std::string_view key) {
    // Precondition: `key` is a known fault key that `fault_flag` did not claim. Any other key
    // falls through to `refuse_config_writes_after_commands`, so `read_faults` checks `known` and
    // `fault_flag` before calling this.
    if (key == "stall_after_commands") {
        return faults.stall_after_commands;
    }
    if (key == "vanish_after_commands") {
        return faults.vanish_after_commands;
    }
    if (key == "removed_after_commands") {
        return faults.removed_after_commands;
    }
    return faults.refuse_config_writes_after_commands;
}

// A linear search; both key lists are short and are searched once per key of the object.
bool known(std::string_view key, std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys) {
        if (k == key) {
            return true;
        }
    }
    return false;
}

// Returns -1 for any character that is not a hexadecimal digit; callers treat a negative value as
// a refusal.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Hexadecimal digits of `text`, skipping the characters in `skip`; nullopt on
// any other character or when the count is not `digits`.
std::optional<std::vector<std::uint8_t>> hex_bytes(const std::string& text, std::size_t digits,
                                                   std::string_view skip) {
    // All nibbles are gathered first so the count is checked before pairing. Both callers ask for
    // an even count (12 or 6), so `nibbles[i + 1]` is in range. Example: "C2 22 11" with `skip` "
    // " gives 6 nibbles, then the bytes 0xC2, 0x22, 0x11.
    std::vector<int> nibbles;
    for (char c : text) {
        if (skip.find(c) != std::string_view::npos) {
            continue;
        }
        int v = hex_value(c);
        if (v < 0) {
            return std::nullopt;
        }
        nibbles.push_back(v);
    }
    if (nibbles.size() != digits) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < nibbles.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(nibbles[i] << 4 | nibbles[i + 1]));
    }
    return bytes;
}

// A number: a non-negative JSON integer, or a string of decimal digits or of
// hexadecimal digits after "0x".
enum class Number { ok, wrong_type, out_of_range };

// "0x" marks hexadecimal only when a digit can follow (size above 2). "0x" alone is read as
// decimal and fails at 'x'. An empty string fails the size check. Either way the result is
// wrong_type.
Number parse_string_number(const std::string& text, std::uint64_t max, std::uint64_t& out) {
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::size_t start = hex ? 2 : 0;
    if (text.size() <= start) {
        return Number::wrong_type;
    }
    std::uint64_t value = 0;
    bool too_big = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        int digit =
            hex ? hex_value(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (digit < 0) {
            return Number::wrong_type;
        }
        std::uint64_t base = hex ? 16 : 10;
        // This tests whether value * base + digit would pass UINT64_MAX. On overflow the loop
        // keeps scanning, so a later non-digit still reports wrong_type. Example in decimal:
        // 18446744073709551616 sets `too_big` at its last digit.
        if (value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / base) {
            too_big = true;
        } else {
            value = value * base + static_cast<std::uint64_t>(digit);
        }
    }
    // Overflow and a value above `max` get the same out_of_range answer, so the message gives the
    // range either way.
    if (too_big || value > max) {
        return Number::out_of_range;
    }
    out = value;
    return Number::ok;
}

// JSON fractions such as 1.5, booleans, null, arrays and objects all give wrong_type. Negative
// integers fail `is_number_unsigned` but pass `is_number_integer`, so they give out_of_range.
Number parse_number(const json& value, std::uint64_t max, std::uint64_t& out) {
    if (value.is_string()) {
        return parse_string_number(value.get<std::string>(), max, out);
    }
    if (value.is_number_unsigned()) {
        std::uint64_t v = value.get<std::uint64_t>();
        if (v > max) {
            return Number::out_of_range;
        }
        out = v;
        return Number::ok;
    }
    if (value.is_number_integer()) {
        return Number::out_of_range;  // negative
    }
    return Number::wrong_type;
}

// Checks one controller object; every message names the controller.
class ControllerReader {
  public:
    // Only references are held. `flash_total` is shared by every reader of the list and grows with
    // each chip. `error` is written only through `fail`. The prefix names just the index until the
    // location is known.
    ControllerReader(const json& object, std::size_t index, const std::filesystem::path& folder,
                     std::uint64_t& flash_total, std::string& error)
        : object_(object),
          index_(index),
          folder_(folder),
          flash_total_(flash_total),
          error_(error) {
        prefix_ = "controllers[" + std::to_string(index) + "]";
    }

    // Order matters: the location is read first so every later message names the bus, device and
    // function. The unknown-key scan comes next. The flash is read before the version.
    bool read(ControllerSetup& setup) {
        std::uint64_t bus = 0, device = 0, function = 0;
        if (!required_number("bus", 255, "0-255", bus) ||
            !required_number("device", 31, "0-31", device) ||
            !required_number("function", 7, "0-7", function)) {
            return false;
        }
        setup.location = {static_cast<std::int32_t>(bus), static_cast<std::int32_t>(device),
                          static_cast<std::int32_t>(function)};
        // From here on, messages use the full controller name, which `parse_machine` also reuses
        // for its duplicate messages.
        prefix_ = controller_name(index_, setup.location);
        for (const auto& item : object_.items()) {
            if (!known(item.key(), CONTROLLER_KEYS)) {
                return fail("\"" + item.key() + "\" is not a known key");
            }
        }
        std::uint64_t vendor = 0, device_id = 0;
        if (!required_number("vendor_id", 0xFFFF, "0-0xFFFF", vendor) ||
            !required_number("device_id", 0xFFFF, "0-0xFFFF", device_id)) {
            return false;
        }
        setup.vendor_id = static_cast<std::uint16_t>(vendor);
        setup.device_id = static_cast<std::uint16_t>(device_id);
        // The default running version comes from the flash, so the flash is read first.
        return read_flash(setup) && read_version(setup) && read_probe(setup) &&
               read_driver(setup) && read_faults(setup);
    }

    // Read by `parse_machine` to name this controller in messages about clashes with earlier
    // controllers.
    const std::string& prefix() const { return prefix_; }

  private:
    // Always returns false, so callers can write `return fail(...)`. Each call replaces any
    // earlier error text.
    bool fail(const std::string& message) {
        error_ = prefix_ + ": " + message;
        return false;
    }

    // `max` does the check; `range` is only the text shown in the message. A value of the wrong
    // kind gets the longer message that also offers the string forms.
    bool number(const json& value, const std::string& key, std::uint64_t max, const char* range,
                std::uint64_t& out) {
        switch (parse_number(value, max, out)) {
            case Number::ok:
                return true;
            case Number::out_of_range:
                return fail("\"" + key + "\" must be " + range);
            case Number::wrong_type:
                break;
        }
        return fail("\"" + key + "\" must be a number (" + range +
                    "), or a string of digits such as \"0x1A\"");
    }

    bool required_number(const char* key, std::uint64_t max, const char* range,
                         std::uint64_t& out) {
        auto it = object_.find(key);
        if (it == object_.end()) {
            return fail(std::string("\"") + key + "\" is required");
        }
        return number(*it, key, max, range, out);
    }

    // The pointer points into `object_` and stays valid only while the parsed document lives. Null
    // means the key is absent.
    const json* optional_key(const char* key) {
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    // Without the key, the version is taken from section 1 of the flash just read, which is empty
    // when no chip is fitted, and `running_version_given` stays false. With the key, '_' and ' '
    // are skipped: "120516_00_01_03" gives the six bytes 12 05 16 00 01 03.
    bool read_version(ControllerSetup& setup) {
        const json* value = optional_key("running_version");
        if (value == nullptr) {
            setup.running_version = section1_version(setup.flash);
            return true;
        }
        std::optional<std::vector<std::uint8_t>> bytes;
        if (value->is_string()) {
            bytes = hex_bytes(value->get<std::string>(), 12, "_ ");
        }
        if (!bytes) {
            return fail(
                "\"running_version\" must be a string of 12 hexadecimal digits, such as "
                "\"120516_00_01_03\"");
        }
        // `hex_bytes` returned exactly 12 nibbles, so exactly six bytes are copied.
        std::copy(bytes->begin(), bytes->end(), setup.running_version.bytes);
        setup.running_version_given = true;
        return true;
    }

    // An absent key leaves the probe byte at 0.
    bool read_probe(ControllerSetup& setup) {
        const json* value = optional_key("probe_byte");
        std::uint64_t probe = 0;
        if (value != nullptr && !number(*value, "probe_byte", 255, "0-255", probe)) {
            return false;
        }
        setup.probe_byte = static_cast<std::uint8_t>(probe);
        return true;
    }

    // The cases are these. A part alone takes the catalogue size. A part or an id with
    // "flash_size" takes that size. An id alone is refused. "flash_size" or "flash_file" without a
    // part or an id is refused. With neither, no chip is fitted.
    bool read_flash(ControllerSetup& setup) {
        const json* part = optional_key("flash_part");
        const json* id = optional_key("flash_id");
        const json* size = optional_key("flash_size");
        const json* file = optional_key("flash_file");
        std::uint64_t flash_size = 0;
        if (part != nullptr) {
            setup.flash_part =
                part->is_string() ? find_flash_part_by_name(part->get<std::string>()) : nullptr;
            if (setup.flash_part == nullptr) {
                return fail("\"flash_part\" must name a catalogue part, such as \"MX25L1021E\"");
            }
            // This size may still be replaced by an explicit "flash_size" below.
            flash_size = flash_part_bytes(*setup.flash_part);
        }
        if (id != nullptr) {
            std::optional<std::vector<std::uint8_t>> bytes;
            if (id->is_string()) {
                bytes = hex_bytes(id->get<std::string>(), 6, " ");
            }
            if (!bytes) {
                return fail("\"flash_id\" must be three hexadecimal bytes, such as \"C2 22 11\"");
            }
            setup.flash_id = std::array<std::uint8_t, 3>{(*bytes)[0], (*bytes)[1], (*bytes)[2]};
        }
        if (size != nullptr) {
            if (part == nullptr && id == nullptr) {
                return fail("\"flash_size\" needs \"flash_part\" or \"flash_id\"");
            }
            // Zero passes `parse_number`, so it is refused on its own line, with the same range
            // text.
            if (!number(*size, "flash_size", MAX_FLASH_SIZE, "1-16777216", flash_size)) {
                return false;
            }
            if (flash_size == 0) {
                return fail("\"flash_size\" must be 1-16777216");
            }
        } else if (part == nullptr && id != nullptr) {
            return fail("\"flash_size\" is required with \"flash_id\" alone");
        }
        if (file != nullptr && part == nullptr && id == nullptr) {
            return fail("\"flash_file\" needs \"flash_part\" or \"flash_id\"");
        }
        // No size means no chip: `setup.flash` stays empty and nothing is added to the shared
        // total.
        if (flash_size == 0) {
            return true;  // no chip fitted
        }
        // Every chip is held in memory whole: the total is bounded before
        // anything is allocated.
        if (flash_size > MAX_TOTAL_FLASH_BYTES - flash_total_) {
            return fail(
                "the flash of the controllers so far comes to more than 64 MiB, the most "
                "a simulated machine holds");
        }
        flash_total_ += flash_size;
        // The chip starts erased. `read_flash_file` overwrites it from the file, and a missing
        // file leaves it as it is.
        setup.flash.assign(flash_size, 0xFF);
        if (file == nullptr) {
            return true;
        }
        // A non-string value and an empty name both get the same message.
        if (!file->is_string() || file->get<std::string>().empty()) {
            return fail("\"flash_file\" must be a file name");
        }
        return load_flash_file(file->get<std::string>(), setup);
    }

    // The name is a plain name in the machine file's folder: the write-back
    // replaces the file, and a machine file from elsewhere must not make a
    // run (perhaps as root) replace /etc/... or ../something.
    bool load_flash_file(const std::string& name, ControllerSetup& setup) {
        // Refusing '/' keeps the name in the folder. "." and ".." would reach a folder. An
        // embedded NUL would cut the name short at the system call.
        if (name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos) {
            return fail(
                "\"flash_file\" must be a plain file name, in the machine file's folder "
                "(such as \"flash-3.bin\"), not \"" +
                name + "\"");
        }
        // The joined path is stored as a string. `parse_machine` compares it between controllers,
        // and the write-back uses it.
        std::filesystem::path path = folder_ / name;
        setup.flash_file = path.string();
        std::string why;
        if (!read_flash_file(path, setup.flash, why)) {
            return fail("\"flash_file\" \"" + name + "\" " + why);
        }
        return true;
    }

    // A kernel driver's name as sysfs shows it: letters, digits, '_' and '-'.
    // "driver", "matching_driver" and "driver_override" alike.
    bool read_driver(ControllerSetup& setup) {
        return read_driver_name("driver", setup.driver) &&
               read_driver_name("matching_driver", setup.matching_driver) &&
               read_driver_name("driver_override", setup.driver_override);
    }

    // An absent key leaves `out` unchanged. A non-string value is turned into an empty name, so it
    // meets the same refusal as "" and as names over 64 characters.
    bool read_driver_name(const char* key, std::string& out) {
        const json* value = optional_key(key);
        if (value == nullptr) {
            return true;
        }
        const std::string name = value->is_string() ? value->get<std::string>() : "";
        if (name.empty() || name.size() > MAX_DRIVER_NAME ||
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "0123456789_-") != std::string::npos) {
            return fail("\"" + std::string(key) +
                        "\" must be a driver name of letters, digits, '_' and '-', such "
                        "as \"xhci_hcd\"");
        }
        out = name;
        return true;
    }

    // Each key is checked against `FAULT_KEYS` before dispatch. Switches must be JSON booleans.
    // Counts take the same number forms as other keys, up to UINT32_MAX. A count of 0 still sets
    // the limit, unlike leaving the key out.
    bool read_faults(ControllerSetup& setup) {
        const json* faults = optional_key("faults");
        if (faults == nullptr) {
            return true;
        }
        if (!faults->is_object()) {
            return fail("\"faults\" must be an object");
        }
        for (const auto& item : faults->items()) {
            const std::string key = "faults." + item.key();
            if (!known(item.key(), FAULT_KEYS)) {
                return fail("\"" + key + "\" is not a known key");
            }
            if (bool* flag = fault_flag(setup.faults, item.key())) {
                if (!item.value().is_boolean()) {
                    return fail("\"" + key + "\" must be true or false");
                }
                *flag = item.value().get<bool>();
                continue;
            }
            std::uint64_t count = 0;
            if (!number(item.value(), key, UINT32_MAX, "0-4294967295", count)) {
                return false;
            }
            // Reached only for the four counted keys, since `fault_flag` claimed the switches
            // above.
            fault_limit(setup.faults, item.key()) = count;
        }
        return true;
    }

    const json& object_;
    std::size_t index_;
    const std::filesystem::path& folder_;
    std::uint64_t& flash_total_;
    std::string& error_;
    std::string prefix_;
};

}  // namespace

// Builds the whole setup locally and assigns `out` only on success, so a failure leaves `out` as
// it was.
bool parse_machine(const std::string& text, const std::filesystem::path& folder, MachineSetup& out,
                   std::string& error) {
    // The non-throwing form returns a discarded value on bad text instead of throwing.
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) {
        // Parse again with exceptions only to learn where the text goes wrong.
        // Besides parse_error, a number too large for a double throws out_of_range.
        try {
            json again = json::parse(text);
            (void)again;
            // Reached only if the throwing parse accepts what the non-throwing one refused. It
            // still reports failure, without a position.
            error = "not valid JSON";
        } catch (const json::exception& e) {
            std::string what = e.what();
            // nlohmann's `what()` begins with a bracketed tag such as
            // "[json.exception.parse_error.101] ". The tag is cut so only the description, with
            // its position, remains.
            std::size_t cut = what.find("] ");
            error = "not valid JSON: " + (cut == std::string::npos ? what : what.substr(cut + 2));
        }
        return false;
    }
    if (!document.is_object()) {
        error = "the machine file must hold one JSON object";
        return false;
    }
    // Top-level keys are checked before any value is read, so a misspelt key is reported first.
    for (const auto& item : document.items()) {
        if (!known(item.key(), {"controllers", "time_scale", "shared_bus", "shared_latch"})) {
            error = "\"" + item.key() + "\" is not a known key";
            return false;
        }
    }
    MachineSetup setup;
    // The checks are `is_number` and the bounds only. A JSON string such as "0.1" is refused here,
    // unlike integer keys in controllers.
    if (auto scale = document.find("time_scale"); scale != document.end()) {
        // JSON numbers only, fractions allowed: 0.05 is a common value.
        // Below MIN_TIME_SCALE (0 aside) a run's simulated microseconds
        // would no longer fit the clock's count.
        if (!scale->is_number() || scale->get<double>() < 0 ||
            scale->get<double>() > MAX_TIME_SCALE ||
            (scale->get<double>() > 0 && scale->get<double>() < MIN_TIME_SCALE)) {
            error = "\"time_scale\" must be 0, or a number from 0.001 to 1000, such as 0.1";
            return false;
        }
        setup.time_scale = scale->get<double>();
    }
    if (auto shared = document.find("shared_bus"); shared != document.end()) {
        if (!shared->is_boolean()) {
            error = "\"shared_bus\" must be true or false";
            return false;
        }
        setup.shared_bus = shared->get<bool>();
    }
    if (auto latch = document.find("shared_latch"); latch != document.end()) {
        if (!latch->is_boolean()) {
            error = "\"shared_latch\" must be true or false";
            return false;
        }
        setup.shared_latch = latch->get<bool>();
    }
    // The key is required, but an empty list passes and gives a machine with no controllers.
    auto list = document.find("controllers");
    if (list == document.end()) {
        error = "\"controllers\" is required";
        return false;
    }
    if (!list->is_array()) {
        error = "\"controllers\" must be a list";
        return false;
    }
    // One total is shared by every `ControllerReader`, so the 64 MiB bound covers the whole
    // machine rather than each chip.
    std::uint64_t flash_total = 0;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json& object = (*list)[i];
        if (!object.is_object()) {
            error = "controllers[" + std::to_string(i) + "] must be an object";
            return false;
        }
        ControllerSetup controller;
        ControllerReader reader(object, i, folder, flash_total, error);
        if (!reader.read(controller)) {
            return false;
        }
        // Each new controller is compared with every earlier one, so a clash names the later
        // controller and points back to the first.
        for (std::size_t j = 0; j < setup.controllers.size(); ++j) {
            if (setup.controllers[j].location == controller.location) {
                error = reader.prefix() + ": controllers[" + std::to_string(j) +
                        "] is already at this location";
                return false;
            }
            // Each chip is written back to its own file.
            if (!controller.flash_file.empty() &&
                std::filesystem::path(setup.controllers[j].flash_file).lexically_normal() ==
                    std::filesystem::path(controller.flash_file).lexically_normal()) {
                error = reader.prefix() + ": \"flash_file\" is already the flash of controllers[" +
                        std::to_string(j) + "]";
                return false;
            }
        }
        setup.controllers.push_back(std::move(controller));
    }
    // The text is kept so the write-back can edit keys in place of the file as it was read.
    setup.text = text;
    out = std::move(setup);
    return true;
}

}  // namespace korvfw::sim
