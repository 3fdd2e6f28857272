// How the service clients read a reply body as JSON. nlohmann's parser and destructor keep their
// own stacks, but copying a value or writing it out recurses once per level, so a body whose
// arrays and objects nest deeper than any service needs is refused before it is parsed. How
// long a body may be is the transport's bound (HttpRequest::maxReplyBytes).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/types.h"

namespace mvs::platform {

// The deepest nesting of arrays and objects a reply may have; the services send four or five.
inline constexpr size_t kMaxReplyDepth = 64;

// True when no array or object in the text lies deeper than maxDepth (the outermost is at
// depth 1; brackets inside strings do not count). One pass and no recursion; whether the text
// is JSON at all is left to the parser.
bool jsonNestingWithin(std::string_view text, size_t maxDepth = kMaxReplyDepth);

// The JSON value of a reply body; nullopt when it is not JSON or nests too deep.
template <class Json>
std::optional<Json> parseReplyJson(std::string_view text) {
  if (!jsonNestingWithin(text)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

template <class Json>
std::optional<Json> parseReplyJson(const Bytes& body) {
  return parseReplyJson<Json>(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace mvs::platform
