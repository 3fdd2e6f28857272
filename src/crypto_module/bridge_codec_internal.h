// The byte forms of MV_guomiSDK: its Base64 rules and its UTF-8 check. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace mvs::bridge {

// Standard Base64 as the bridge reads it: white space anywhere is skipped; every other
// character must be of the standard alphabet or "="; what remains must be whole groups of
// four, "=" only at the end of the last group and at most two of it. Anything else gives no
// bytes at all, which the module then refuses.
Bytes decodeBase64(std::string_view text);

// Whether the bytes are well-formed UTF-8 (RFC 3629: shortest forms only, no surrogates,
// nothing above U+10FFFF).
bool isUtf8(const uint8_t* data, size_t len);

}  // namespace mvs::bridge
