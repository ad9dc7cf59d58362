// Parsing and display of device names.
#include "zul/device_id.h"

#include <charconv>
#include <optional>

#include "npu_utils/device_name.h"
#include "npu_utils/error_report.h"
#include "npu_utils/log.h"
#include "npu_utils/text.h"
#include "zul/npu.h"

namespace zul::device_id {
namespace {

constexpr std::string_view kTarget = "zul::device_id";

// Unicode white space in UTF-8 that may surround a name (ASCII, NEL, NBSP and the U+2000 block,
// line and paragraph separators, narrow NBSP, medium mathematical space, ideographic space).
size_t space_at(std::string_view s, size_t i) {
  // Bytes of 0x80 and up would be negative where char is signed, so the byte is compared as
  // unsigned.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto rest = s.substr(i);
  for (std::string_view u : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9",
                             "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    if (rest.starts_with(u)) return u.size();
  }
  // U+2000 to U+200A share their first two bytes and differ in the third, 0x80 to 0x8a, so one
  // range test covers them.
  if (rest.size() >= 3 && rest[0] == '\xe2' && rest[1] == '\x80' && static_cast<unsigned char>(rest[2]) >= 0x80 &&
      static_cast<unsigned char>(rest[2]) <= 0x8a) {
    return 3;
  }
  // Zero means no space starts here; it ends the leading loop in trim, and as no tried width is 0
  // it never matches at the tail.
  return 0;
}

std::string_view trim(std::string_view s) {
  size_t n = 0;
  while (!s.empty() && (n = space_at(s, 0)) > 0) s.remove_prefix(n);
  // Trailing: try each possible width of a final space character.
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (size_t w = 1; w <= 3 && w <= s.size(); ++w) {
      // The width must match exactly: in "npu 0" the try at w = 2 finds the inner space, gets 1
      // and leaves the text alone. A final NBSP fails at w = 1, where only its second byte is
      // seen, and is removed whole at w = 2.
      if (space_at(s, s.size() - w) == w) {
        s.remove_suffix(w);
        again = true;
        break;
      }
    }
  }
  return s;
}

// The detail goes to the log alone; the thrown error carries just the no_device status, to which
// parse_device_list adds its advice.
[[noreturn]] void fail_parse(const std::string& message) {
  NPU_WARN(kTarget, message);
  throw npu::Error(npu::NpuStatus::no_device);
}

// Takes plain decimal digits over the full 64-bit range: 18446744073709551615 passes and one more
// is out of range. `what` is the prefix of the logged message.
uint64_t parse_number(std::string_view digits, const char* what) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    fail_parse(std::string(what) + "number too large to fit in target type");
  }
  // from_chars stops without an error at the first non-digit, so "12x" is caught by `end` falling
  // short; empty digits are caught by `ec`.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    fail_parse(std::string(what) + "invalid digit found in string");
  }
  return v;
}

}  // namespace

// Gives the same forms that parse_device_list advises: SinglePe{0, 1} becomes "npu0pe1" and
// PeRange{0, 0, 3} becomes "npu0pe0-3".
std::string to_string(const DeviceKind& kind) {
  struct V {
    std::string operator()(const SinglePe& k) const {
      return "npu" + std::to_string(k.npu_id) + "pe" + std::to_string(k.pe_id);
    }
    std::string operator()(const WholeNpu& k) const { return "npu" + std::to_string(k.npu_id); }
    std::string operator()(const PeRange& k) const {
      return "npu" + std::to_string(k.npu_id) + "pe" + std::to_string(k.pe_id_begin) + "-" +
             std::to_string(k.pe_id_end);
    }
  };
  return std::visit(V{}, kind);
}

DeviceId DeviceId::parse(std::string_view text, const npu_config::Config& config) {
  const std::string trimmed(trim(text));
  const std::optional<npu_utils::device_name::Parts> m = npu_utils::device_name::split(trimmed);
  if (!m) fail_parse("Failed to parse devname, " + trimmed);
  const uint64_t npu_id = parse_number(m->npu, "Failed to parse npu id, ");
  DeviceId id;
  if (!m->pe_first) {
    WholeNpu whole{npu_id, {}};
    for (uint64_t i = 0; i < config.num_pe; ++i) whole.pes.push_back(i);
    id.kind = whole;
    // Checked before the ids are narrowed to uint8_t below. The message names the highest id, so
    // 65 elements report 64.
    if (config.num_pe > 64) ::npu::panic("PeId must be below 64, but was " + std::to_string(config.num_pe - 1));
    for (uint64_t i = 0; i < config.num_pe; ++i) id.pe_ids.push_back(static_cast<uint8_t>(i));
    return id;
  }
  const uint64_t begin = parse_number(*m->pe_first, "Failed to parse pe id, ");
  if (!m->pe_last) {
    id.kind = SinglePe{npu_id, begin};
  } else {
    const uint64_t end = parse_number(*m->pe_last, "Failed to parse pe id, ");
    // Equal bounds are refused too: "npu0pe2-2" fails, and a single element is written "npu0pe2".
    if (begin >= end) fail_parse("pe[n]-[m] must be n < m, " + trimmed);
    id.kind = PeRange{npu_id, begin, end};
  }
  id.pe_ids = {0};
  return id;
}

// Keeps the order and duplicates of the text. One bad name throws and drops those already parsed.
std::vector<DeviceId> parse_device_list(std::string_view text, const npu_config::Config& config) {
  std::vector<DeviceId> out;
  for (;;) {
    const auto at = text.find(',');
    // Without a further comma `at` is npos, and substr then takes all that is left.
    const std::string_view piece = text.substr(0, at);
    try {
      out.push_back(DeviceId::parse(piece, config));
    } catch (const npu::Error& e) {
      // The status alone says no device, the warning only the log's reader sees: the remedy goes
      // after the status's text, which stays first.
      auto report = npu_utils::ErrorReport::from_current();
      report.add_context(std::string(e.what()) + ": " + npu_utils::single_quoted(trim(piece)) +
                         " is no device name: give npuN (NPU N whole), npuNpeP (its processing element P) or "
                         "npuNpeP-Q (its elements P to Q, P < Q), with decimal numbers that fit 64 bits, such as "
                         "npu0pe0; several names are separated by commas and the last is opened");
      throw report;
    }
    // Must come before the removal: npos + 1 wraps to 0, which would remove nothing and parse the
    // last name forever.
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

}  // namespace zul::device_id
