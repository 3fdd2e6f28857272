#include "platform/json_reply.h"

namespace mvs::platform {

bool jsonWithinBounds(std::string_view text, size_t maxDepth, size_t maxValues) {
  size_t depth = 0;
  size_t values = 0;
  bool inString = false;
  bool inScalar = false;  // inside a number, true, false or null
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    const bool scalar = c != '"' && c != '[' && c != ']' && c != '{' && c != '}' && c != ',' && c != ':' &&
                        c != ' ' && c != '\t' && c != '\n' && c != '\r';
    if (scalar && !inScalar && ++values > maxValues) return false;
    inScalar = scalar;
    if (c == '"') {
      inString = true;
      if (++values > maxValues) return false;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth || ++values > maxValues) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace mvs::platform
