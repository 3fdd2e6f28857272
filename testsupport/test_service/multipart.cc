/*
 * Reads multipart bodies leniently and keeps the HTTP library from parsing them first.
 * keepMultipartRaw relabels a multipart request as a plain byte stream before routing and saves
 * its real type in a header of its own. A handler then gets that type from multipartType, takes
 * the boundary out of it with multipartBoundary, and cuts the raw body into parts with
 * parseMultipart. The functions share no state; the saved header is the one link between the hook
 * and the handlers.
 */
#include "testsupport/test_service/multipart.h"

#include <cctype>

namespace mvs::test::service {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string unquote(std::string_view v) {
  v = trim(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Splits "form-data; name="a"; filename="b";Content-Type=c" on ";" outside quotes.
std::vector<std::string_view> params(std::string_view line) {
  std::vector<std::string_view> out;
  bool quoted = false;
  size_t start = 0;
  // Runs one step past the last character so that the final piece is pushed too: a="x;y"; b=1
  // gives two pieces, because the first semicolon falls while quoted is true.
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || (line[i] == ';' && !quoted)) {
      out.push_back(trim(line.substr(start, i - start)));
      start = i + 1;
    } else if (line[i] == '"') {
      quoted = !quoted;
    }
  }
  return out;
}

// Pieces without "=", such as form-data itself, and unknown keys are skipped; a key given twice
// keeps its last value.
void readDisposition(std::string_view value, MultipartPart& part) {
  for (std::string_view p : params(value)) {
    size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = lower(trim(p.substr(0, eq)));
    std::string val = unquote(p.substr(eq + 1));
    if (key == "name") part.name = val;
    else if (key == "filename") part.filename = val;
    else if (key == "content-type") part.contentType = val;
  }
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  for (std::string_view p : params(contentType)) {
    size_t eq = p.find('=');
    if (eq != std::string_view::npos && lower(trim(p.substr(0, eq))) == "boundary") {
      std::string b = unquote(p.substr(eq + 1));
      // An empty boundary counts as absent, and the search goes on.
      if (!b.empty()) return b;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<MultipartPart>> parseMultipart(std::string_view body, const std::string& boundary) {
  const std::string dash = "--" + boundary;
  const std::string delimiter = "\r\n" + dash;
  if (body.substr(0, dash.size()) != dash) return std::nullopt;
  size_t pos = dash.size();
  std::vector<MultipartPart> parts;
  while (true) {
    // pos stands just behind a boundary here: two dashes close the body, a line break opens
    // another part, and other text ends the parse with nullopt.
    if (body.substr(pos, 2) == "--") return parts;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) return std::nullopt;
    MultipartPart part;
    std::string_view head = body.substr(pos, headEnd - pos);
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string key = lower(trim(line.substr(0, colon)));
      std::string_view value = trim(line.substr(colon + 1));
      if (key == "content-disposition") readDisposition(value, part);
      else if (key == "content-type") part.contentType = std::string(value);
    }
    size_t start = headEnd + 4;
    // The delimiter includes the line break before the dashes, so that break does not end up in
    // the part's body.
    size_t end = body.find(delimiter, start);
    if (end == std::string_view::npos) return std::nullopt;
    part.body = std::string(body.substr(start, end - start));
    parts.push_back(std::move(part));
    pos = end + delimiter.size();
  }
}

const char* const kMultipartTypeHeader = "X-Mvs-Raw-Multipart-Type";

void keepMultipartRaw(httplib::Server& server) {
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The hook is given a const request, yet the routing that follows has to see the changed
    // headers, so they are changed in place.
    auto& r = const_cast<httplib::Request&>(req);
    auto it = r.headers.find("Content-Type");
    if (it != r.headers.end() && it->second.rfind("multipart/", 0) == 0) {
      // Copied first, because the erase destroys the string the iterator leads to.
      std::string type = it->second;
      r.headers.erase(it);
      r.headers.emplace("Content-Type", "application/octet-stream");
      r.headers.emplace(kMultipartTypeHeader, type);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

std::string multipartType(const httplib::Request& req) { return req.get_header_value(kMultipartTypeHeader); }

}  // namespace mvs::test::service
