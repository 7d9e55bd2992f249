// SPDX-License-Identifier: Apache-2.0
// korvimg: looks inside firmware image files and builds images for simulated
// machines and tests. Exit status: 0 success or a valid image, 1 an invalid
// image or a failed write, 2 a usage error or an unreadable file.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/descriptor_io.h"
#include "base/note.h"
#include "config/config.h"
#include "flash/catalogue.h"
#include "image/image.h"
#include "image/rebuild.h"
#include "image_builder.h"
#include "platform/open_file.h"
#include "platform/replace_file.h"

namespace {

// These are the process exit statuses listed at the top of the file; run_info and run_make return
// them.
constexpr int EXIT_VALID = 0;
constexpr int EXIT_INVALID = 1;
constexpr int EXIT_USAGE = 2;

// Larger than any image (two 16-bit lengths and 20 bytes) followed by filler.
constexpr std::uintmax_t MAX_FILE_SIZE = 64u << 20;

// Every read of the file goes through here; a range outside it is refused.
class Bytes {
  public:
    // The reference is held, not a copy, so the vector must outlive the Bytes object. run_info
    // keeps data alive across describe_image.
    explicit Bytes(const std::vector<std::uint8_t>& data) : data_(data) {}
    // offset is tested before any subtraction, so offset + length is never formed and cannot wrap.
    // With a 20-byte file, has(16, 7) is false because 7 > 4.
    bool has(std::size_t offset, std::size_t length) const {
        return offset <= data_.size() && length <= data_.size() - offset;
    }
    // at() and the readers below check no range of their own. describe_image asks has() for each
    // range before it reads it.
    const std::uint8_t* at(std::size_t offset) const { return data_.data() + offset; }
    std::uint32_t le16(std::size_t offset) const { return at(offset)[0] | at(offset)[1] << 8; }
    std::uint32_t le32(std::size_t offset) const {
        const std::uint8_t* p = at(offset);
        return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    std::size_t size() const { return data_.size(); }

  private:
    const std::vector<std::uint8_t>& data_;
};

const char* agreement(bool ok) {
    return ok ? "ok" : "MISMATCH";
}

// Prints what the image holds, in the order the tool checks it, and returns
// the first check that fails (nullptr when none does).
const char* describe_image(const Bytes& file) {
    // Only the first failing check is kept. Later checks still print, so one run shows every
    // mismatch.
    const char* first_failure = nullptr;
    auto fail = [&first_failure](const char* what) {
        if (first_failure == nullptr)
            first_failure = what;
    };

    // The signature at 6 to 15 and cfg_len at 4 to 5 both lie in the first 16 bytes, so nothing
    // else can be read without them.
    if (!file.has(0, 16)) {
        std::printf("signature   file shorter than the 16-byte cfg header\n");
        return korvfw::image_check_words(korvfw::ImageCheck::FILE_TOO_SHORT);
    }
    // A wrong signature is recorded but does not stop the listing.
    const bool signature_ok =
        std::equal(korvfw::CFG_SIGNATURE, korvfw::CFG_SIGNATURE + 10, file.at(6));
    std::printf("signature   %s\n", signature_ok ? "KORVL_RCFG ok" : "MISMATCH (not KORVL_RCFG)");
    if (!signature_ok)
        fail(korvfw::image_check_words(korvfw::ImageCheck::SIGNATURE));

    const std::size_t cfg_len = file.le16(4);
    std::printf("cfg_len     0x%04zx (%zu)\n", cfg_len, cfg_len);
    // A table smaller than its own header cannot be summed or searched for records, so the listing
    // stops here.
    if (cfg_len < 16) {
        std::printf("            the cfg table must hold at least its 16-byte header\n");
        fail(korvfw::image_check_words(korvfw::ImageCheck::CFG_LEN_SHORT));
        return first_failure;
    }
    // Seven bytes follow the table: the 1-byte sum, the 4-byte CRC and the 2-byte code_len. For
    // example, a cfg_len of 24 needs a file of at least 31 bytes.
    if (!file.has(cfg_len, 7)) {
        std::printf(
            "            the cfg checksum, CRC and code_len lie past the end of the file\n");
        fail(korvfw::image_check_words(korvfw::ImageCheck::CFG_LEN_PAST_END));
        return first_failure;
    }
    const std::uint8_t cfg_sum = korvfw::sum8(file.at(0), cfg_len);
    const std::uint8_t cfg_sum_stored = *file.at(cfg_len);
    std::printf("cfg sum     stored 0x%02x computed 0x%02x %s\n", cfg_sum_stored, cfg_sum,
                agreement(cfg_sum == cfg_sum_stored));
    if (cfg_sum != cfg_sum_stored)
        fail(korvfw::image_check_words(korvfw::ImageCheck::CFG_SUM));
    korvfw::crc32_build_table();
    const std::uint32_t cfg_crc = korvfw::crc32(file.at(0), cfg_len);
    const std::uint32_t cfg_crc_stored = file.le32(cfg_len + 1);
    std::printf("cfg CRC     stored 0x%08x computed 0x%08x %s\n", cfg_crc_stored, cfg_crc,
                agreement(cfg_crc == cfg_crc_stored));
    if (cfg_crc != cfg_crc_stored)
        fail(korvfw::image_check_words(korvfw::ImageCheck::CFG_CRC));

    // code_len sits just after the cfg CRC, and the code body starts right after it at cfg_len +
    // 7.
    const std::size_t code_len = file.le16(cfg_len + 5);
    std::printf("code_len    0x%04zx (%zu)\n", code_len, code_len);
    const std::size_t code_start = cfg_len + 7;
    // Worked example: with cfg_len 16 and code_len 1024 the image is 16 + 7 + 1024 + 13 = 1060
    // bytes.
    const std::size_t image_size = cfg_len + code_len + 20;
    // When the file is too short, the trailer, code sum and code CRC are skipped, but the version
    // and records are still shown.
    if (!file.has(0, image_size)) {
        std::printf("            the image needs %zu bytes; the file has %zu\n", image_size,
                    file.size());
        fail(korvfw::image_check_words(korvfw::ImageCheck::CODE_LEN_PAST_END));
    } else {
        // The 8-byte trailer is followed by the code sum at trailer+8 and the code CRC at
        // trailer+9 to +12.
        const std::size_t trailer = code_start + code_len;
        const bool trailer_ok =
            std::equal(korvfw::CODE_TRAILER, korvfw::CODE_TRAILER + 8, file.at(trailer));
        std::printf("trailer     %s\n", trailer_ok ? "KORVL_FW ok" : "MISMATCH (not KORVL_FW)");
        if (!trailer_ok)
            fail(korvfw::image_check_words(korvfw::ImageCheck::TRAILER));
        const std::uint8_t code_sum = korvfw::sum8(file.at(code_start), code_len);
        const std::uint8_t code_sum_stored = *file.at(trailer + 8);
        std::printf("code sum    stored 0x%02x computed 0x%02x %s\n", code_sum_stored, code_sum,
                    agreement(code_sum == code_sum_stored));
        if (code_sum != code_sum_stored)
            fail(korvfw::image_check_words(korvfw::ImageCheck::CODE_SUM));
        korvfw::crc32_build_table();
        const std::uint32_t code_crc = korvfw::crc32(file.at(code_start), code_len);
        const std::uint32_t code_crc_stored = file.le32(trailer + 9);
        std::printf("code CRC    stored 0x%08x computed 0x%08x %s\n", code_crc_stored, code_crc,
                    agreement(code_crc == code_crc_stored));
        if (code_crc != code_crc_stored)
            fail(korvfw::image_check_words(korvfw::ImageCheck::CODE_CRC));
        // The bytes after the image, such as --pad-to filler, are counted but not checked.
        std::printf("image       %zu bytes; %zu bytes follow it in the file\n", image_size,
                    file.size() - image_size);
        if (image_size > korvfw::IMAGE_BUFFER_SIZE) {
            std::printf("            no 64 KiB flash section can hold it\n");
            fail(korvfw::image_check_words(korvfw::ImageCheck::IMAGE_SIZE));
        }
    }

    // The version is read only when the body is long enough to hold offsets 128 to 133 and the
    // file holds those six bytes.
    const std::size_t version_at = code_start + korvfw::VERSION_OFFSET_IN_CODE;
    if (code_len >= korvimg::MIN_CODE_SIZE && file.has(version_at, 6)) {
        korvfw::FirmwareVersion version{};
        std::copy(file.at(version_at), file.at(version_at) + 6, version.bytes);
        std::printf("version     %s\n", korvfw::version_text(version).c_str());
    } else {
        std::printf("version     none: the code body is shorter than 134 bytes\n");
        fail(korvfw::image_check_words(korvfw::ImageCheck::VERSION));
    }

    // Register-write records sit at the end of the cfg table, after the signature.
    const korvfw::ImageIdRecords records = korvfw::image_id_records(file.at(0), cfg_len);
    // Counts the whole 8-byte records from records.first to the end of the cfg table.
    std::printf("records     %zu register write(s) at the end of the cfg table\n",
                (cfg_len - records.first) / korvfw::REGISTER_WRITE_RECORD_SIZE);
    for (std::size_t at = records.first; at + korvfw::REGISTER_WRITE_RECORD_SIZE <= cfg_len;
         at += korvfw::REGISTER_WRITE_RECORD_SIZE) {
        // Only the third header byte is compared: 0x90 prints as SVID, and any other value prints
        // as SSID.
        const bool is_svid = file.at(at)[2] == korvimg::SVID_RECORD_HEADER[2];
        std::printf("  at 0x%04zx %s 0x%08x\n", at, is_svid ? "SVID" : "SSID", file.le32(at + 4));
    }
    // Only the low 16 bits of a record's 32-bit value are shown as the ID.
    if (records.has_svid)
        std::printf("subsystem vendor ID 0x%04x\n", records.svid & 0xFFFF);
    if (records.has_ssid)
        std::printf("subsystem ID        0x%04x\n", records.ssid & 0xFFFF);
    return first_failure;
}

// Reads the whole file; on failure prints "korvimg: FILE: REASON" and returns
// false. The file is opened without waiting and its type checked on what was
// opened, so a pipe or a device never blocks.
bool read_image_file(const std::string& path, std::vector<std::uint8_t>& data) {
    std::uint64_t size = 0;
    std::string error;
    const int fd = korvfw::open_regular_file(path.c_str(), size, error);
    if (fd < 0) {
        std::cerr << "korvimg: " << path << ": " << error << "\n";
        return false;
    }
    // The size is refused before data is resized, so a huge file never causes a large allocation.
    // The descriptor is closed on this path too.
    if (size > MAX_FILE_SIZE) {
        ::close(fd);
        std::cerr << "korvimg: " << path << ": larger than 64 MiB, too large for an image file\n";
        return false;
    }
    data.resize(static_cast<std::size_t>(size));
    const ssize_t done = korvfw::read_all(fd, data.data(), data.size());
    // errno is saved before close(), which may change it.
    const int read_error = errno;
    ::close(fd);
    // A negative result reports the read error. A shorter count means the file shrank after its
    // size was taken.
    if (done != static_cast<ssize_t>(data.size())) {
        error = done < 0 ? std::strerror(read_error) : "the file became shorter while it was read";
        std::cerr << "korvimg: " << path << ": cannot read: " << error << "\n";
        return false;
    }
    return true;
}

// What korvfw /U does with the image and these settings before it touches a
// controller, with the tool's own settings reader and rebuild: the IDs it
// shows and appends, whether the rebuilt image fits, whether korvfw.new is
// written, for a file that fits the largest flash part (run_info sees to a
// larger one). Returns the reason /U refuses the image, or nullptr.
const char* describe_update(const std::vector<std::uint8_t>& data, const std::string& config_path,
                            bool image_valid) {
    // nullptr is returned so that run_info keeps describe_image's failure, or its own fallback, as
    // the reason.
    if (!image_valid) {
        std::printf("settings    not read: /U refuses the image before it reads them\n");
        return nullptr;
    }
    // A return of 1 means the settings file was loaded. Any other result leaves the defaults in
    // use, and the run goes on.
    if (korvfw::load_config_from(config_path.c_str()) == 1) {
        std::printf("settings    %s\n", config_path.c_str());
    } else {
        std::printf("settings    %s cannot be opened: /U goes on with the defaults\n",
                    config_path.c_str());
    }
    std::printf("/U shows    (SVID:SSID = 0x%04x:0x%04x)\n", korvfw::config_svid(),
                korvfw::config_ssid());
    std::string appended;
    std::size_t records = 0;
    // Each override with OVERRIDE_FLAG_SET is listed and counted. The count feeds rebuilt_size
    // below.
    for (const korvfw::RegisterOverride& entry : korvfw::register_overrides) {
        if (entry.flags & korvfw::OVERRIDE_FLAG_SET) {
            ++records;
            // snprintf truncates an entry longer than the buffer instead of overrunning it.
            char record[40];
            std::snprintf(record, sizeof record, "%s%s 0x%08x", appended.empty() ? "" : ", ",
                          entry.name, entry.value);
            appended += record;
        }
    }
    std::printf("/U appends  %s\n", appended.empty()
                                        ? "nothing: the settings set neither SVID nor SSID"
                                        : appended.c_str());
    // Never saved from here: korvimg only says whether /U would save it.
    korvfw::StatusCode why = korvfw::STATUS_OK;
    const std::unique_ptr<std::uint8_t[]> rebuilt =
        korvfw::rebuild_image_with(data.data(), data.size(), korvfw::register_overrides,
                                   korvfw::REGISTER_OVERRIDE_COUNT, false, &why);
    // Worked example: a 1060-byte image with both IDs set is reported as 1060 + 2*8 = 1076 bytes.
    const std::size_t rebuilt_size =
        korvfw::image_size(data.data()) + korvfw::REGISTER_WRITE_RECORD_SIZE * records;
    // Only this status is reported as a rebuilt image too large for a section.
    if (rebuilt == nullptr && why == korvfw::ERR_INVALID_PARAMETER) {
        std::printf(
            "rebuilt     %zu bytes: larger than a 64 KiB flash section, so /U refuses "
            "the image (Invalid parameter (-4))\n",
            rebuilt_size);
        std::printf("korvfw.new  not written: /U stops before the rebuild is done\n");
        return korvfw::image_check_words(korvfw::ImageCheck::REBUILT_SIZE);
    }
    std::printf("rebuilt     %zu bytes: fits a 64 KiB flash section\n", rebuilt_size);
    // NEWFILE = 1 in the settings is what makes /U write korvfw.new.
    std::printf("korvfw.new  %s\n", korvfw::config_new_file() == 1
                                        ? "written by /U (NEWFILE is set)"
                                        : "not written (NEWFILE is not set)");
    return nullptr;
}

int run_info(const std::string& path, const std::string& config_path) {
    std::vector<std::uint8_t> data;
    // An unreadable file is a usage error (2), not an invalid image (1).
    if (!read_image_file(path, data)) {
        return EXIT_USAGE;
    }
    std::printf("file        %s, %zu bytes\n", path.c_str(), data.size());
    // describe_image only supplies the printed report and the name of the first failure; whether
    // the image is valid is decided by image_version below.
    const char* failure = describe_image(Bytes(data));

    // The verdict is the library's own: what korvfw /U accepts.
    korvfw::FirmwareVersion version{};
    bool valid = korvfw::image_version(data.data(), data.size(), version) == korvfw::STATUS_OK;
    // The size test comes after the library's verdict and overrides it, and describe_update is
    // then skipped.
    if (data.size() > korvfw::LARGEST_FLASH_PART_BYTES) {
        // /U refuses such a file before it reads it or its settings, whatever the image.
        const auto largest = static_cast<unsigned>(korvfw::LARGEST_FLASH_PART_BYTES);
        if (config_path.empty()) {
            std::printf(
                "file size   larger than the largest flash part (%u bytes): /U refuses it\n",
                largest);
        } else {
            std::printf(
                "settings    not read: /U refuses a file larger than the largest flash "
                "part (%u bytes) first\n",
                largest);
        }
        failure = korvfw::image_check_words(korvfw::ImageCheck::FILE_SIZE);
        valid = false;
    } else if (!config_path.empty()) {
        if (const char* refused = describe_update(data, config_path, valid)) {
            failure = refused;
            valid = false;
        }
    }
    if (valid) {
        std::printf("result      valid\n");
        return EXIT_VALID;
    }
    // "image refused" covers a library refusal when describe_image's own checks found nothing to
    // name.
    std::printf("result      invalid: %s\n", failure != nullptr ? failure : "image refused");
    return EXIT_INVALID;
}

// Hexadecimal with an optional 0x, as in korvfw.cfg; at most eight digits.
bool parse_hex32(const std::string& text, std::uint32_t& value) {
    // The bool converts to 0 or 1 and is doubled to skip "0x". Because the size must be above 2, a
    // bare "0x" is parsed as digits and refused at the 'x'.
    std::size_t start = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    start *= 2;
    // Empty text and a bare prefix are refused. At most 8 digits are allowed, so the shifts below
    // cannot lose bits. For example, "0x1A2B" gives start 2 and the value 0x1A2B.
    if (start >= text.size() || text.size() - start > 8)
        return false;
    std::uint32_t result = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return false;
        result = result << 4 | static_cast<std::uint32_t>(digit);
    }
    value = result;
    return true;
}

// Decimal, or hexadecimal after 0x.
bool parse_size(const std::string& text, std::size_t& value) {
    // Letters count as digits only after 0x, so "1f" is refused while "0x1f" gives 31.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // At most 12 digits are accepted: below 10^12 in decimal, and below 16^12 in hex.
    if (digits.empty() || digits.size() > 12)
        return false;
    std::size_t result = 0;
    for (char c : digits) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return false;
        result = result * (hex ? 16 : 10) + static_cast<std::size_t>(digit);
    }
    value = result;
    return true;
}

// Most fields stay as text so that run_make can parse them with these rules and its own messages.
// Only seed is converted by CLI11.
struct MakeOptions {
    std::string output;
    std::string version = "000001_00_00_00";
    std::string code_size = "1024";
    std::uint32_t seed = 1;
    std::string svid;
    std::string ssid;
    std::string pad_to = "0";
    std::string pad_byte = "ff";
};

// Every message is prefixed "korvimg make:", and the exit status is always EXIT_USAGE.
int usage_error(const std::string& message) {
    std::cerr << "korvimg make: " << message << "\n";
    return EXIT_USAGE;
}

// value is reused for svid, ssid and pad_byte. Each use either assigns it or returns before it is
// read again.
int run_make(const MakeOptions& options) {
    korvimg::ImageRecipe recipe;
    if (!korvimg::parse_version(options.version, recipe.version)) {
        return usage_error("--fw-version wants 12 hex digits, as in 120516_00_01_04");
    }
    if (!parse_size(options.code_size, recipe.code_size)) {
        return usage_error("--code-size wants a number of bytes");
    }
    recipe.seed = options.seed;
    std::uint32_t value = 0;
    if (!options.svid.empty()) {
        if (!parse_hex32(options.svid, value))
            return usage_error("--svid wants up to 8 hex digits");
        recipe.svid = value;
    }
    if (!options.ssid.empty()) {
        if (!parse_hex32(options.ssid, value))
            return usage_error("--ssid wants up to 8 hex digits");
        recipe.ssid = value;
    }
    if (!parse_size(options.pad_to, recipe.pad_to)) {
        return usage_error("--pad-to wants a file size in bytes");
    }
    // pad_byte goes through the 32-bit parser, and anything above 0xFF is refused, so the default
    // "ff" gives 255.
    if (!parse_hex32(options.pad_byte, value) || value > 0xFF) {
        return usage_error("--pad-byte wants one hex byte");
    }
    recipe.pad_byte = static_cast<std::uint8_t>(value);

    // Only what korvfw /U (and so korvimg info) accepts is ever written.
    std::vector<std::uint8_t> image;
    std::string error;
    // check_recipe runs first because build_image alone accepts bodies up to 65535 bytes, which no
    // flash section holds.
    if (!korvimg::check_recipe(recipe, error) || !korvimg::build_image(recipe, image, error)) {
        return usage_error(error);
    }
    // The same safe replacement as korvfw.new: never written through a link
    // planted at the name, never left half-written.
    if (!korvfw::replace_file(options.output, image.data(), image.size(), error)) {
        // A failed write exits with 1, unlike the usage errors above.
        std::cerr << "korvimg make: cannot write " << options.output << ": " << error << "\n";
        return EXIT_INVALID;
    }
    std::printf(
        "wrote %s: %zu bytes, version %s, code body %zu bytes (simulation and tests only)\n",
        options.output.c_str(), image.size(), korvfw::version_text(recipe.version).c_str(),
        recipe.code_size);
    return EXIT_VALID;
}

}  // namespace

int main(int argc, char** argv) {
    korvfw::note_set_program("korvimg");
    CLI::App app{
        "korvimg: inspect Korvel firmware image files, and build images for simulated machines "
        "and tests."};
    app.name("korvimg");
    app.set_version_flag("--version", "korvimg " KORVFW_VERSION);
    app.footer("See korvimg(1).");
    // Exactly one subcommand is required, so when info is not the one chosen, make is.
    app.require_subcommand(1);

    std::string info_path;
    CLI::App* info = app.add_subcommand(
        "info",
        "Print what an image file holds: lengths, stored and computed checksums and CRCs, the "
        "version and the register-write records. Exit 0 when korvfw /U would accept it, 1 when "
        "not (naming the first check that fails), 2 when the file cannot be read.");
    info->add_option("FILE", info_path, "image file")->required();
    std::string info_config;
    info->add_option("--config", info_config,
                     "read these settings as korvfw reads korvfw.cfg, and show what korvfw /U "
                     "would write with them: the IDs, the rebuilt image, korvfw.new; exit 0 only "
                     "when /U would accept the image with them");

    MakeOptions make_options;
    CLI::App* make = app.add_subcommand(
        "make",
        "Build a valid image from options. Such images are for simulated machines and tests "
        "ONLY: their code bytes are random and they must never be programmed into a real "
        "controller.");
    make->add_option("-o,--output", make_options.output, "file to write")->required();
    make->add_option("--fw-version", make_options.version,
                     "firmware version, as printed (120516_00_01_04) or 12 hex digits")
        ->capture_default_str();
    make->add_option("--code-size", make_options.code_size,
                     "code body size in bytes, 134 to 65500, 8 less for each of --svid and --ssid "
                     "(decimal, or hex after 0x)")
        ->capture_default_str();
    make->add_option("--seed", make_options.seed, "seed of the pseudo-random code bytes")
        ->capture_default_str();
    make->add_option("--svid", make_options.svid,
                     "append an SVID register-write record with this hex value");
    make->add_option("--ssid", make_options.ssid,
                     "append an SSID register-write record with this hex value");
    make->add_option("--pad-to", make_options.pad_to,
                     "pad the file to this size (65536 for a flash section), at most 524288 (the "
                     "largest flash part); 0: no padding")
        ->capture_default_str();
    make->add_option("--pad-byte", make_options.pad_byte, "hex byte used for padding")
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints help, the version or the parse error. Help and version keep status 0,
        // and every other parse error becomes 2.
        const int code = app.exit(e);
        return code == 0 ? 0 : EXIT_USAGE;
    }
    // A subcommand object is true only when it appeared on the command line.
    if (*info)
        return run_info(info_path, info_config);
    return run_make(make_options);
}
