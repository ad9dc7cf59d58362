// The build's identity: nine hexadecimal digits of the commit and the RFC 3339 build time.
#pragma once

namespace quorvia_quantizer {
extern const char* const kGitShortHash;
extern const char* const kBuildTimestamp;
}  // namespace quorvia_quantizer
