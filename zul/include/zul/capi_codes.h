// The C interface's status code of a session error, and the build's identity.
#pragma once

#include <cstdint>

#include "zul/session_error.h"

namespace zul {

// By the variant's position; ChannelBroken and InternalError share 15.
uint32_t session_error_code(const SessionError& e);

extern const char* const kGitShortHash;    // nine lowercase hexadecimal digits
extern const char* const kBuildTimestamp;  // "2026-12-19T07:20:44Z"

}  // namespace zul
