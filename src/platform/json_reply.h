// How the service clients read a reply body as JSON. nlohmann's parser and destructor keep their
// own stacks, but copying a value or writing it out recurses once per level, so a body whose
// arrays and objects nest deeper than any service needs is refused before it is parsed. So is a
// body with more values than any reply holds: a parsed value costs tens of bytes however short
// its text, and a body of empty lists or objects within the size bound would parse into hundreds
// of megabytes. How long a body may be is the transport's bound (HttpRequest::maxReplyBytes).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/types.h"

namespace mvs::platform {

// The deepest nesting of arrays and objects a reply may have; the services send four or five.
inline constexpr size_t kMaxReplyDepth = 64;

// The most values a reply may hold, member names counted. The longest replies are per-item
// lists, such as a signing task's files at five values each ({"id": n, "hash": text}); this
// takes a task of 50,000 files, far past any real one, and keeps the parsed form of the densest
// body within a few tens of megabytes.
inline constexpr size_t kMaxReplyValues = size_t{1} << 18;

// True when no array or object in the text lies deeper than maxDepth (the outermost is at
// depth 1) and the text holds at most maxValues values: every array, object, text (member names
// included), number, true, false and null counts one. Brackets and the like inside texts do not
// count. One pass and no recursion; whether the text is JSON at all is left to the parser.
bool jsonWithinBounds(std::string_view text, size_t maxDepth = kMaxReplyDepth,
                      size_t maxValues = kMaxReplyValues);

// The JSON value of a reply body; nullopt when it is not JSON or lies past the bounds.
template <class Json>
std::optional<Json> parseReplyJson(std::string_view text) {
  if (!jsonWithinBounds(text)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

template <class Json>
std::optional<Json> parseReplyJson(const Bytes& body) {
  return parseReplyJson<Json>(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace mvs::platform
