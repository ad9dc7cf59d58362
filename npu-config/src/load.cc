// Loading a configuration file or built-in, the process-wide configuration, its checks, and the
// program-against-device compatibility check.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <bit>
#include <exception>
#include <functional>
#include <variant>

#include "npu_config/config.h"
#include "npu_config/yaml.h"
#include "npu_utils/error.h"
#include "npu_utils/log.h"
#include "npu_utils/made_once.h"
#include "npu_utils/text.h"
#include "npu_utils/toolchain_error.h"

namespace npu_config {

// Loads a configuration from a file or built-in name, checks that its values agree, keeps one for
// the whole process, and compares a program's configuration with a device's. Config::load tries
// its argument as a file, laying the keys found over the default configuration, and turns to the
// built-in names when that fails. load_global picks the source from the environment and is the
// step that calls validate; load itself does not. global_config runs it once and hands out the
// stored result, and explained_global_config adds advice to a failure.
bool is_config_field_name(std::string_view key);

namespace {

// Appears in the rejection message only. check_version compares against its own literals, so a
// change of the accepted version has to be made in both places.
constexpr std::string_view kCurrentVersion = "1.0.0";
constexpr std::string_view kTarget = "npu_config::config";

}  // namespace

// Decodes one character at a time and checks its bytes and its code point. The bytes E2 82 AC have
// a three-byte lead and build up 0x2, 0x82, then 0x20AC, which is accepted. An empty string is
// valid.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length. A stray continuation byte or a lead of the form
    // 11111xxx gives 0 and is refused on the next line, as is a sequence cut off by the end of the
    // input.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Smallest code point for each length, indexed by n, so longer encodings than needed are
    // refused: C0 80 decodes to 0, below the 0x80 that two bytes require. The test also refuses
    // surrogates and values above 0x10FFFF.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

namespace {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

// Reads the whole file into memory and throws npu::Error when opening, reading or the UTF-8 check
// fails. The descriptor is closed before a read error is thrown.
std::string read_utf8_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw npu::Error(os_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has transferred nothing, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno, and the message must describe the failed
      // read.
      int err = errno;
      ::close(fd);
      throw npu::Error(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the complete text, since a multi-byte character can straddle two 64 KiB reads and
  // would look broken in either piece.
  if (!is_valid_utf8(out)) throw npu::Error("stream did not contain valid UTF-8");
  return out;
}

namespace {

std::string version_text(const Version& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

// Steps 1 to 8 of a load from a file; the version check's failure is marked apart.
struct VersionRejected {
  std::string message;
};

// Returns the merged configuration, or VersionRejected when the file's version is not accepted;
// other failures are thrown. The version is checked before unknown keys are reported and before
// the remaining values are read, so an incompatible file is refused for its version first.
std::variant<Config, VersionRejected> load_file(const std::string& path) {
  const std::string text = read_utf8_file(path);
  std::map<std::string, YamlValue> file;
  try {
    file = yaml_map_from_str(text);
  } catch (const YamlError& e) {
    // A list of values, or a lone scalar, at the top: the parser's text says what it found, not
    // what a configuration file holds.
    if (e.kind() != YamlError::Kind::Type || !e.path().empty() || !e.description().ends_with(", expected a map")) throw;
    throw npu_utils::ErrorReport(
        "a hardware configuration file is a mapping of configuration keys to values, one \"key: value\" a line "
        "(such as num_slices: 128); the keys it leaves out keep ostrel's values")
        .context(e);
  }
  // A file without a version counts as 1.0.0, which check_version accepts.
  if (!file.count("version")) {
    file["version"] = YamlValue::sequence({YamlValue::uint(1), YamlValue::uint(0), YamlValue::uint(0)});
  }
  // The version is read by the Config reader's rules from a one-key mapping.
  Version version{};
  {
    const YamlValue& v = file["version"];
    if (v.kind() != YamlValue::Kind::Sequence) {
      yaml_fail(YamlError::Kind::Type, "invalid type: " + v.describe() + ", expected an array of length 3", "version", nullptr);
    }
    if (v.as_sequence().size() != 3) {
      yaml_fail(YamlError::Kind::Length,
                "invalid length " + std::to_string(v.as_sequence().size()) + ", expected an array of length 3", "version", nullptr);
    }
    for (std::size_t i = 0; i < 3; ++i) {
      const YamlValue& item = v.as_sequence()[i];
      if (item.kind() != YamlValue::Kind::UInt) {
        // Keeps the split made in config.cc's read_unsigned: a negative integer is a wrong value,
        // anything else that is not an unsigned integer is a wrong type.
        bool neg = item.kind() == YamlValue::Kind::NegInt;
        yaml_fail(neg ? YamlError::Kind::Value : YamlError::Kind::Type,
                  std::string(neg ? "invalid value: " : "invalid type: ") + item.describe() + ", expected u32",
                  yaml_path_index("version", i), nullptr);
      }
      if (item.as_uint() > 0xFFFFFFFFu) {
        yaml_fail(YamlError::Kind::Value, "invalid value: " + item.describe() + ", expected u32", yaml_path_index("version", i), nullptr);
      }
      version[i] = static_cast<std::uint32_t>(item.as_uint());
    }
  }
  // Added to the file's own entries, so it overrides the valid_length of the default configuration
  // in the merge below.
  if (!file.count("valid_length")) file["valid_length"] = YamlValue::uint(184);
  try {
    Config::check_version(version);
  } catch (const npu::Error& e) {
    return VersionRejected{e.what()};
  }
  // Unknown keys are accepted, but a misspelt key would silently keep the default: say so.
  std::string unknown;
  // The map iterates in key order, so the warning lists unknown keys sorted, whatever their order
  // in the file.
  for (const auto& [key, value] : file) {
    if (!is_config_field_name(key)) unknown += (unknown.empty() ? "" : ", ") + key;
  }
  if (!unknown.empty()) {
    NPU_WARN(kTarget, "configuration file " + path + " has keys that are not configuration fields (ignored): " + unknown);
  }
  YamlValue merged = Config::default_config().to_yaml_value();
  // Lays the file's entries over a complete default: a file holding just num_slices changes that
  // one, besides the version and valid_length filled in above. The entry has to replace the
  // existing one, since from_yaml_value refuses a key that occurs twice. Unknown keys go in too
  // and are skipped there. The values are moved out, so file must not be read after this.
  for (auto& [key, value] : file) merged.insert(YamlValue::string(key), std::move(value));
  return Config::from_yaml_value(std::move(merged));
}

}  // namespace

void Config::check_version(const Version& version) {
  std::string message = "The given configuration file (w/ version " + version_text(version) +
                        ") is not compatible with the current version(" + std::string(kCurrentVersion) + ").";
  if (std::to_string(version[0]) != "1" || version[1] > 0) throw npu::Error(message);
}

// The argument is tried as a path first, so a readable, well-formed file named like a built-in
// wins over that built-in. The file's failure is kept and shown only if no built-in has the name.
// The result is not validated here.
Config Config::load(const std::string& path_or_name) {
  std::exception_ptr failure;
  try {
    auto result = load_file(path_or_name);
    // Thrown inside the try on purpose of control flow: the npu::Error handler below catches it,
    // knows it by its opening words and passes it on without trying the built-ins.
    if (auto* rejected = std::get_if<VersionRejected>(&result)) throw npu::Error(rejected->message);
    return std::get<Config>(result);
  } catch (const YamlError&) {
    failure = std::current_exception();
  } catch (const npu::Error& e) {
    // The version message is final; every other failure falls back to the built-ins.
    if (std::string_view(e.what()).starts_with("The given configuration file (w/ version ")) throw;
    failure = std::current_exception();
  }
  // Contexts are added from the inside out: the original failure, the argument, then the file
  // step, and the built-in step once that has failed as well.
  npu_utils::ErrorReport report = npu_utils::ErrorReport::from_exception(failure);
  report.add_context(path_or_name);
  report.add_context("cannot load config from a file.");
  if (const Config* builtin = by_name(path_or_name)) return *builtin;
  report.add_context("cannot load config by npu id.");
  throw report;
}

namespace {

constexpr const char* kRemainderByZero = "attempt to calculate the remainder with a divisor of zero";

// A check's fixed text outermost and, beneath it, which keys disagree, their values and what would
// agree: the fixed texts name no key (an equality shows two bare numbers).
[[noreturn]] void fail_with(std::string fixed, std::string keys) {
  throw npu_utils::ErrorReport(std::move(keys)).context(std::move(fixed));
}

[[noreturn]] void fail_eq(std::uint64_t left, std::uint64_t right, std::string keys) {
  fail_with("assertion `left == right` failed\n  left: " + std::to_string(left) + "\n right: " + std::to_string(right),
            std::move(keys));
}

std::string key_value(std::string_view key, std::uint64_t value) {
  return std::string(key) + " " + std::to_string(value);
}

// The least multiple of `unit` above `value` (unit > 0).
std::uint64_t next_multiple(std::uint64_t value, std::uint64_t unit) { return (value / unit + 1) * unit; }

// The largest divisor of `whole` that is at most `limit` (both > 0).
std::uint64_t divisor_below(std::uint64_t whole, std::uint64_t limit) {
  // Counts down from the smaller number, so the first hit is the largest divisor: for 36 and 8 it
  // passes 8 and 7 and returns 6. Its callers use it only while building a failure message, so the
  // linear search costs nothing on a good configuration.
  for (std::uint64_t d = std::min(whole, limit); d > 1; --d) {
    if (whole % d == 0) return d;
  }
  return 1;
}

// `multiple` (a key and its value) must be a multiple of `unit` (a key and its nonzero value).
[[noreturn]] void fail_multiple(std::string_view multiple, std::uint64_t m, std::string_view unit, std::uint64_t u) {
  // With mac_width 36 and sram_access_width 8, the remainder shown is 4 and the advice is 40 for
  // the first key or 6 for the second. The unit must be nonzero, as it is divided by here.
  fail_eq(m % u, 0,
          "the hardware configuration's " + key_value(multiple, m) + " is no multiple of " + key_value(unit, u) +
              ": give " + std::string(multiple) + " a multiple of " + std::to_string(u) + " (such as " +
              std::to_string(next_multiple(m, u)) + "), or " + std::string(unit) + " a divisor of " +
              std::to_string(m) + " (such as " + std::to_string(divisor_below(m, u)) + ")");
}

// `unit` is 0 where `multiple` must be a multiple of it; `such_as` is a value that agrees.
[[noreturn]] void fail_zero_unit(std::string_view multiple, std::uint64_t m, std::string_view unit,
                                 std::string_view such_as = "1") {
  // Called before a remainder is taken, because an integer remainder by zero is undefined in C++.
  // The default suggestion of 1 divides any number.
  fail_with(kRemainderByZero, "the hardware configuration's " + std::string(unit) + " is 0, and " +
                                  std::string(multiple) + " (" + std::to_string(m) + ") must be a multiple of it: give " +
                                  std::string(unit) + " a divisor of " + std::to_string(m) + " (such as " +
                                  std::string(such_as) + ")");
}

// The check's fixed text outermost and, beneath it, the key's value and what to give.
void require(bool cond, const char* message, const std::function<std::string()>& give) {
  // The advice is built only after the condition has failed, so the callers' lambdas may format
  // and search freely.
  if (!cond) fail_with(message, "the hardware configuration's " + give());
}

// Clearing the lowest set bit leaves nothing for a power of two: 8 & 7 is 0, while 12 & 11 is 8.
// Zero would pass that test as well, hence the separate check.
bool is_power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// "<key> <value> is no power of two: give a power of two (such as <below> or <above>)".
std::string power_of_two_remedy(std::string_view key, std::uint32_t v) {
  // Suggests the powers on both sides: 12 gives 8 and 16. For 0 it suggests 1, and above
  // 2147483648 it names just the lower one, as the next would not fit the 32-bit key.
  const std::uint64_t below = std::bit_floor(std::uint64_t{v}), above = std::max<std::uint64_t>(1, below * 2);
  return key_value(key, v) + " is no power of two: give a power of two (such as " +
         (below == 0 || above > 0xffffffffu ? std::to_string(below == 0 ? 1 : below)
                                            : std::to_string(below) + " or " + std::to_string(above)) +
         ")";
}

}  // namespace

// Throws at the first rule that fails and changes nothing. The order matters: earlier checks
// establish the nonzero divisors and multiples that later checks and their advice depend on.
void Config::validate() const {
  require(num_pe >= 1, "assertion failed: self.num_pe >= 1",
          [] { return std::string("num_pe is 0: give the number of processing elements, at least 1"); });
  require(is_power_of_two(num_slices), "assertion failed: self.num_slices.is_power_of_two()",
          [&] { return power_of_two_remedy("num_slices", num_slices); });
  require(is_power_of_two(num_operands), "assertion failed: self.num_operands.is_power_of_two()",
          [&] { return power_of_two_remedy("num_operands", num_operands); });
  // A mac_width of 0 passes this test and is caught by the range check that follows.
  if (mac_width % 4 != 0) {
    fail_eq(mac_width % 4, 0,
            "the hardware configuration's " + key_value("mac_width", mac_width) + " is no multiple of 4: give a " +
                "multiple of 4 (such as " + std::to_string(next_multiple(mac_width, 4)) + ")");
  }
  require(mac_width >= 1 && mac_width <= shift_register_width,
          "assertion failed: self.mac_width >= 1 && self.mac_width <= self.shift_register_width", [&] {
            return key_value("mac_width", mac_width) + " is not within 1 to " +
                   key_value("shift_register_width", shift_register_width) +
                   ": give mac_width a multiple of 4 from 4 to " + std::to_string(shift_register_width) +
                   (mac_width == 0 ? std::string() : ", or shift_register_width at least " + std::to_string(mac_width));
          });
  // The lower bound must hold before the remainders below, which divide by sram_access_width.
  require(sram_access_width >= 1 && sram_access_width <= mac_width,
          "assertion failed: self.sram_access_width >= 1 && self.sram_access_width <= self.mac_width", [&] {
            return key_value("sram_access_width", sram_access_width) + " is not within 1 to " +
                   key_value("mac_width", mac_width) + ": give sram_access_width a divisor of " +
                   std::to_string(mac_width) + " (such as " + std::to_string(divisor_below(mac_width, 8)) + ")";
          });
  if (mac_width % sram_access_width != 0) fail_multiple("mac_width", mac_width, "sram_access_width", sram_access_width);
  require(is_power_of_two(mac_height), "assertion failed: self.mac_height.is_power_of_two()",
          [&] { return power_of_two_remedy("mac_height", mac_height); });
  // A fetch_network_width of 0 passes, being a multiple of anything; the zero quotient is then
  // refused in the next block.
  if (fetch_network_width % sram_access_width != 0) {
    fail_multiple("fetch_network_width", fetch_network_width, "sram_access_width", sram_access_width);
  }
  {
    // Both widths are multiples of sram_access_width here, so the quotients' rule is mac_width's
    // being a multiple of fetch_network_width.
    std::uint32_t divisor = fetch_network_width / sram_access_width;
    if (divisor == 0) {
      fail_zero_unit("mac_width", mac_width, "fetch_network_width",
                     std::to_string(sram_access_width) + ", a multiple of sram_access_width");
    }
    // With mac_width 32, sram_access_width 8 and fetch_network_width 24, the quotients are 4 and 3
    // and the remainder 1, so the check fails.
    std::uint32_t rem = (mac_width / sram_access_width) % divisor;
    if (rem != 0) {
      fail_eq(rem, 0,
              "the hardware configuration's " + key_value("mac_width", mac_width) + " is no multiple of " +
                  key_value("fetch_network_width", fetch_network_width) + " (in units of sram_access_width " +
                  std::to_string(sram_access_width) + ": " + std::to_string(mac_width / sram_access_width) +
                  " is no multiple of " + std::to_string(divisor) + "): give mac_width a multiple of " +
                  std::to_string(fetch_network_width) + ", or fetch_network_width a divisor of " +
                  std::to_string(mac_width) + " that is a multiple of " + std::to_string(sram_access_width));
    }
  }
  if (num_data_memory_networks == 0) fail_zero_unit("num_slices", num_slices, "num_data_memory_networks");
  if (num_slices % num_data_memory_networks != 0) {
    fail_multiple("num_slices", num_slices, "num_data_memory_networks", num_data_memory_networks);
  }
  // Resolves the kind once for the checks below. An unknown id keeps its original message as the
  // outer text and gains the list of accepted ids beneath it.
  const ArchitectureKind kind = [&] {
    try {
      return architecture_kind();
    } catch (const npu::Error& e) {
      fail_with(e.what(), "the hardware configuration's architecture_id " + std::to_string(architecture_id) +
                              " names no architecture: give 0 (OstrelA0), 1 (Vantorin), 2 (OstrelB0) or 1000 "
                              "(OstrelRunningOnVantorin)");
    }
  }();
  if (is_vantorin(kind)) {
    // Tested before the division by physical_pages further down.
    if (physical_pages == 0) {
      // The count that agrees with the other three keys, where one does.
      std::string agrees;
      // Solves the page rule for the missing count. An address space of 1024 with 8 virtual pages
      // means pages of 128, and an actual slice of 512 then holds 4. The hint is left out where a
      // division leaves a remainder or a result is zero.
      if (virtual_pages != 0 && size_sram_slice_address_space % virtual_pages == 0) {
        const std::uint64_t page = size_sram_slice_address_space / virtual_pages;
        if (page != 0 && size_actual_sram_slice % page == 0 && size_actual_sram_slice / page != 0) {
          agrees = " (" + std::to_string(size_actual_sram_slice / page) + " agrees with the other three)";
        }
      }
      fail_with("attempt to divide by zero",
                "the hardware configuration's physical_pages is 0, and size_sram_slice_address_space is virtual_pages "
                "x (size_actual_sram_slice / physical_pages): give the number of physical pages, at least 1" +
                    agrees);
    }
    // The page size is rounded down before it is multiplied, so 1000 over 3 pages counts as 333.
    // The product is taken in 64 bits to avoid wrapping.
    const std::uint64_t page = size_actual_sram_slice / physical_pages;
    const std::uint64_t product = std::uint64_t{virtual_pages} * page;
    if (size_sram_slice_address_space != product) {
      fail_eq(size_sram_slice_address_space, product,
              "the hardware configuration's " +
                  key_value("size_sram_slice_address_space", size_sram_slice_address_space) +
                  " disagrees with virtual_pages x (size_actual_sram_slice / physical_pages) = " +
                  std::to_string(virtual_pages) + " x (" + std::to_string(size_actual_sram_slice) + " / " +
                  std::to_string(physical_pages) + ") = " + std::to_string(product) +
                  ": give size_sram_slice_address_space " + std::to_string(product) +
                  ", or virtual_pages, size_actual_sram_slice and physical_pages that give " +
                  std::to_string(size_sram_slice_address_space));
    }
    if (num_slices_per_pe == 0) fail_zero_unit("num_slices", num_slices, "num_slices_per_pe");
    if (num_slices % num_slices_per_pe != 0) {
      fail_multiple("num_slices", num_slices, "num_slices_per_pe", num_slices_per_pe);
    }
  } else {
    // A file written from a second-generation one keeps its far larger instruction memory.
    require(size_instruction_memory <= (1u << OSTREL_INSTRUCTION_ADDR_BIT_LEN),
            "assertion failed: self.size_instruction_memory() <= (1 << OSTREL_INSTRUCTION_ADDR_BIT_LEN)", [&] {
              const std::string limit = std::to_string(1u << OSTREL_INSTRUCTION_ADDR_BIT_LEN);
              return key_value("size_instruction_memory", size_instruction_memory) + " is more than the " + limit +
                     " bytes (1 << " + std::to_string(OSTREL_INSTRUCTION_ADDR_BIT_LEN) +
                     ") that the first generation addresses, and architecture_id " + std::to_string(architecture_id) +
                     " (" + std::string(debug_text(kind)) + ") is of the first generation: give size_instruction_memory at most " +
                     limit + ", or architecture_id 1 (Vantorin) for a second-generation device";
            });
  }
  require(size_dram_bulk <= max_dram_access_width, "assertion failed: self.size_dram_bulk() <= self.max_dram_access_width()",
          [&] {
            // A file without the key gets 32, which the user did not write.
            return key_value("size_dram_bulk", size_dram_bulk) + " is more than " +
                   key_value("max_dram_access_width", max_dram_access_width) +
                   " (32 where the file leaves it out): give size_dram_bulk at most " +
                   std::to_string(max_dram_access_width) + ", or max_dram_access_width at least " +
                   std::to_string(size_dram_bulk);
          });
  // Units that later code divides by or steps with: refuse zero here rather than fail far away.
  require(size_dram_bulk >= 1, "assertion failed: self.size_dram_bulk() >= 1", [] {
    return std::string("size_dram_bulk is 0: give the DRAM bulk in bytes, at least 1 (such as 32)");
  });
  // A device addresses its processing elements by ids below 64: a larger count names PEs that no
  // device name can reach (the whole NPU's name would fail in the runtime).
  require(num_pe <= 64, "assertion failed: self.num_pe <= 64", [&] {
    return key_value("num_pe", num_pe) + " is more than the 64 processing elements a device addresses (ids 0 to 63): " +
           "give the number of processing elements, from 1 to 64";
  });
  // A width of 0 would stay 0 however often te_width_candidates doubles it.
  require(te_io_width >= 1, "assertion failed: self.te_io_width >= 1",
          [] { return std::string("te_io_width is 0: give at least 1 (such as 8)"); });
  // ve_max_access_width_half() halves this with rounding down, so a width of 1 would give 0.
  require(ve_max_access_width >= 2, "assertion failed: self.ve_max_access_width >= 2", [&] {
    return key_value("ve_max_access_width", ve_max_access_width) + " is below 2: give at least 2 (such as 2 or 8)";
  });
  if (is_vantorin(kind)) {
    // accumulator_chunk divides by a quarter of this width, which is 0 below 4. Other kinds take
    // mac_width there, already known to be a multiple of 4 and at least 4.
    require(int_acc_width >= 4, "assertion failed: self.int_acc_width >= 4", [&] {
      return key_value("int_acc_width", int_acc_width) + " is below 4, and architecture_id 1 (Vantorin) " +
             "accumulates in it: give at least 4 (such as 32)";
    });
    require(fp_acc_width >= 1, "assertion failed: self.fp_acc_width >= 1", [] {
      return std::string("fp_acc_width is 0, and architecture_id 1 (Vantorin) accumulates in it: give at least 1 "
                         "(such as 32)");
    });
  }
}

namespace {

// The value of an environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  // A variable that is unset or not valid UTF-8 is treated the same, as absent. One that is set
  // but empty still counts as given.
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

Config load_global() {
  std::optional<std::string> source = env_text("NPU_GLOBAL_CONFIG_PATH");
  // The second variable is consulted only when the first is absent or not valid UTF-8. A first one
  // that names a configuration that cannot be loaded is an error, not a reason to try the second.
  if (!source) source = env_text("KRT_CONFIG_PATH");
  Config config;
  if (source) {
    try {
      config = Config::load(*source);
    } catch (const npu::Error&) {
      npu_utils::ErrorReport report = npu_utils::ErrorReport::from_current();
      report.add_context("'" + *source + "' is specified, but failed to load config");
      throw report;
    }
  } else {
    config = Config::default_config();
  }
  // Logged before validation, so the values of a configuration that is then refused can still be
  // seen in the debug log.
  NPU_DEBUG(kTarget, "num_slices: " + std::to_string(config.num_slices));
  NPU_DEBUG(kTarget, "global config:\n" + config.fmt_debug(true));
  // Applies to the default configuration as well as a chosen one. It stands outside the try, so a
  // rule failure does not carry the \"failed to load\" context.
  config.validate();
  return config;
}

}  // namespace

// The environment is consulted when the configuration is made, so changing the variables
// afterwards has no effect. The reference points into a function-local static and stays valid
// until the program's static objects are destroyed.
const Config& global_config() {
  // Made once; concurrent first callers wait for the maker. A failure is kept and rethrown.
  static const npu_utils::MadeOnce<Config> state(load_global);
  return state.get();
}

// Gives the same object as global_config() on success. On failure it flattens the chain of causes
// to one line and adds how to choose a configuration, listing the built-in names.
const Config& explained_global_config() {
  try {
    return global_config();
  } catch (const npu::Error&) {
    const npu_utils::ErrorReport report = npu_utils::ErrorReport::from_current();
    std::string names;
    for (std::string_view n : builtin_config_names()) names += (names.empty() ? "" : ", ") + std::string(n);
    // On one line, as the tools print every refusal: an equality check's fixed text spans three.
    throw npu::Error(npu_utils::one_line(report.chain_text()) +
                     ": NPU_GLOBAL_CONFIG_PATH (or KRT_CONFIG_PATH) chooses the hardware configuration: give it a "
                     "built-in name (" + names + ") or the path of a configuration YAML file, or unset it for ostrel");
  }
}

// The object called on is the program's configuration and the argument is the device's. The first
// disagreement in the order below is thrown, so later ones are not reported with it.
void Config::check_compatibility(const Config& other) const {
  // Builds messages such as \"num_pe !(8 <= 4)\" or \"size_dram_bulk !(48 % 32 == 0)\", with the
  // program's value first. The operator is read through data(), so it must be a null-terminated
  // literal, as it is in the macros below.
  auto fail = [](std::string_view name, std::uint64_t a, std::string_view op, std::uint64_t b, std::string_view tail) {
    throw npu::Error(std::string(name) + " !(" + std::to_string(a) + op.data() + std::to_string(b) + std::string(tail) + ")");
  };
// A program may be built for less than the device offers, but not for more.
#define NPU_AT_MOST(f) \
  if (f > other.f) fail(#f, f, " <= ", other.f, "");
#define NPU_EQUAL(f) \
  if (f != other.f) fail(#f, f, " == ", other.f, "");
// The program's unit may be coarser than the device's, not finer: 64 against 32 passes, 32 against
// 64 fails. A device value of 0 is refused first, because the remainder could not be taken.
#define NPU_MULTIPLE(f)                                                                                   \
  if (other.f == 0) {                                                                                     \
    fail_with(kRemainderByZero, "the device's configuration gives " #f " 0, and the program's " #f " (" +        \
                                    std::to_string(f) + ") must be a multiple of it: the device library reported " \
                                    "a configuration without that unit");                                         \
  }                                                                                                       \
  if (f % other.f != 0) fail(#f, f, " % ", other.f, " == 0");
  // These five are capacities, so an upper limit is enough. The fields after them must match
  // exactly, apart from the two units at the end.
  NPU_AT_MOST(num_pe)
  NPU_AT_MOST(num_registers)
  NPU_AT_MOST(num_operands)
  NPU_AT_MOST(num_tasks)
  NPU_AT_MOST(size_instruction_memory)
  NPU_EQUAL(size_actual_sram_slice)
  NPU_EQUAL(scalar_alignment)
  NPU_EQUAL(ctrl_delay)
  NPU_EQUAL(shift_register_width)
  NPU_EQUAL(gat_data_width)
  NPU_EQUAL(num_slices)
  NPU_EQUAL(mac_width)
  NPU_EQUAL(num_table_ports)
  NPU_EQUAL(sram_access_width)
  NPU_EQUAL(register_file_size)
  NPU_EQUAL(accumulator_size)
  NPU_EQUAL(ve_register_file_size)
  NPU_EQUAL(ve_max_access_width)
  NPU_EQUAL(warmup_base)
  NPU_EQUAL(fetch_network_width)
  NPU_EQUAL(sfr_io_width)
  NPU_EQUAL(te_io_width)
  if (is_vantorin(architecture_kind())) {
    // Compared only when the program's own kind is a Vantorin one; the device's architecture_id is
    // not consulted for this choice.
    NPU_EQUAL(int_acc_width)
    NPU_EQUAL(fp_acc_width)
    NPU_EQUAL(sub_fetch_network_width)
    NPU_EQUAL(physical_pages)
    NPU_EQUAL(virtual_pages)
    NPU_EQUAL(num_slices_per_pe)
  }
  NPU_MULTIPLE(size_dram_bulk)
  NPU_MULTIPLE(io_alignment)
#undef NPU_AT_MOST
#undef NPU_EQUAL
#undef NPU_MULTIPLE
}

}  // namespace npu_config
