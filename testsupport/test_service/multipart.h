// A lenient multipart/form-data reader for the video upload, whose boundary holds characters
// RFC 2046 does not allow ("$", "#") and whose file part gives its content type inside the
// disposition line (";Content-Type=...") rather than on a header line of its own.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mvs::test::service {

struct MultipartPart {
  std::string name;
  std::string filename;
  std::string contentType;  // from the disposition line or a Content-Type line; may be empty
  std::string body;
};

// The boundary parameter of a Content-Type value, quotes removed; nullopt when absent.
std::optional<std::string> multipartBoundary(std::string_view contentType);

// The parts in order; nullopt when the body does not start with the boundary or ends early.
std::optional<std::vector<MultipartPart>> parseMultipart(std::string_view body, const std::string& boundary);

// Makes the server hand multipart bodies to handlers unparsed: cpp-httplib would otherwise parse
// them itself, strictly and into an unordered map, before a handler runs. The request's own
// type is then read with multipartType().
void keepMultipartRaw(httplib::Server& server);
// The multipart Content-Type a request came with; empty when it was not multipart.
std::string multipartType(const httplib::Request& req);
// The header keepMultipartRaw() moves the type to (request logs leave it out).
extern const char* const kMultipartTypeHeader;

}  // namespace mvs::test::service
