// The text of a progress bar, shared by the module's bars and the command-line tools':
// "{percent}%|{bar:40}| {pos:>W}/{len:W} {unit} [{elapsed}<{eta}, {per_sec}/s]" with the
// characters "##-", or "{pos} {unit} [{elapsed}, {per_sec}/s]" when the length is not known. The
// rate has three significant digits; before the first unit is done, eta and rate are "?". A
// `label` names the work the bar counts, before it: "{label}: {percent}%|...".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia_quantizer {

std::string progress_text(std::uint64_t pos, std::optional<std::uint64_t> len, double elapsed_seconds,
                          std::string_view unit, std::string_view label = {});

}  // namespace quorvia_quantizer
