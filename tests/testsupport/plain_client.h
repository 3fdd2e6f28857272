// A plain HTTPS client for the test service's own tests: libcurl with verification against the
// test CA, and the request envelope built and signed here, independently of the service's code.
#pragma once

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "testsupport/test_service/test_service.h"

namespace mvs::test::plain {

// Builds a signed JSON envelope, posts it over HTTPS and returns the transport result beside the
// HTTP status, body and elapsed time, so a test can tell a broken connection from an odd reply.
// Client fills an Envelope with the id, secret and clock of a running TestService; the signature
// is computed when json() is called, so fields changed before that are still signed correctly.
// send() then makes one transfer on a curl handle of its own. A failed transfer or a body that is
// not JSON does not throw: it shows in the curl field or as a discarded value.
struct HttpReply {
  CURLcode curl = CURLE_OK;
  long status = 0;
  std::string body;
  std::string contentType;
  std::chrono::milliseconds elapsed{0};

  // The body as JSON; discarded (is_discarded()) when it is not JSON.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// libcurl may call this several times for one reply, with chunks that are not NUL-terminated.
// Returning anything but the full byte count would abort the transfer.
inline size_t appendBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Without a body this is a GET; setting the post fields turns it into a POST. An empty body string
// still posts.
inline HttpReply send(const std::string& url, const std::string& caPath, const std::vector<std::string>& headers,
                      const std::optional<std::string>& body, long timeoutMs = 10000) {
  HttpReply r;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caPath.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for time-outs, which is needed when several threads send at
  // once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole transfer, connecting and TLS handshake included, not just the wait for a
  // reply.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  if (body) {
    // libcurl keeps this pointer without copying, so body must live until the transfer ends. The
    // explicit size lets NUL bytes through.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  auto t0 = std::chrono::steady_clock::now();
  r.curl = curl_easy_perform(curl);
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  char* type = nullptr;
  // The text belongs to the handle, so it is copied before cleanup; it stays null when the reply
  // had no such header.
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  if (type) r.contentType = type;
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

// Gives 64 lower-case digits, two per digest byte; the buffer's third char holds the NUL.
inline std::string sha256Hex(const std::string& text) {
  unsigned char md[32];
  EVP_Digest(text.data(), text.size(), md, nullptr, EVP_sha256(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned char c : md) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    out += hex;
  }
  return out;
}

// Random UUID in the version 4 layout, 36 characters plus NUL. The mask keeps one hex digit beside
// the fixed one: b[6] = 0xc7 gives 7, so the third group starts with "47".
inline std::string newBussNo() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  char t[37];
  std::snprintf(t, sizeof t, "%02x%02x%02x%02x-%02x%02x-4%x%02x-a%x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
                b[4], b[5], b[6] & 15, b[7], b[8] & 15, b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return t;
}

// The six members as a client sends them; data absent when params is nullopt.
struct Envelope {
  std::string appId;
  std::string secret;
  std::optional<std::string> data;
  std::string attachment = "{\n  \"photo\" : \"\"\n}";
  // Evaluated for each new Envelope, so each gets its own number, while a copy keeps the number it
  // was copied with.
  std::string bussNo = newBussNo();
  std::string timestamp;

  // The order of the parts is fixed, and the attachment is not among them. Without data the hashed
  // text is app_id=A&bussNo=B&timestamp=T&app_secret=S.
  std::string signInfo() const {
    std::string text = "app_id=" + appId + "&bussNo=" + bussNo;
    if (data) text += "&data=" + *data;
    return sha256Hex(text + "&timestamp=" + timestamp + "&app_secret=" + secret);
  }
  // Signs anew on each call. The secret goes into the hash but not into the result.
  nlohmann::json json() const {
    nlohmann::json j = {{"timestamp", timestamp}, {"app_id", appId}, {"attachment", attachment},
                        {"bussNo", bussNo},       {"signInfo", signInfo()}};
    if (data) j["data"] = *data;
    return j;
  }
};

inline std::vector<std::string> jsonHeaders() {
  return {"Content-Type: application/json", "medium: 0123456789ABCDEF0123456789ABCDEF", "mediumType: 2",
          "sysVersion: SDK_v1.3.20200402", "phoneModel: Linux test"};
}

// The signature covers this Base64 text, not the JSON inside it; an empty object becomes "e30=".
inline std::string dataOf(const nlohmann::json& params) {
  return mvs::platform::base64Encode(params.dump(2));
}

inline std::string b64(const Bytes& b) { return mvs::platform::base64Encode(b); }
// Invalid Base64 gives empty bytes, the same as empty input.
inline Bytes unb64(const std::string& s) { return mvs::platform::base64Decode(s).value_or(Bytes()); }
// The reply's code text, or a marker when there is none.
inline std::string codeOf(const nlohmann::json& j) {
  // A code that is present but not text makes value() throw instead of giving the marker.
  return j.is_object() ? j.value("code", "<none>") : "<not an object>";
}

// RSASSA-PKCS1-v1_5 with SHA-256 over message, Base64, as the client signs; one byte flipped
// when asked.
inline std::string rsaSign(EVP_PKEY* key, const Bytes& message, bool flip = false) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = 0;
  Bytes sig;
  // The first EVP_DigestSign has no buffer and just reports the largest size. The second signs and
  // sets n to the real length, hence the second resize. If set-up fails, the result is an empty
  // string.
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &n, message.data(), message.size()) == 1) {
    sig.resize(n);
    EVP_DigestSign(ctx, sig.data(), &n, message.data(), message.size());
    sig.resize(n);
  }
  EVP_MD_CTX_free(ctx);
  if (flip && !sig.empty()) sig[sig.size() / 2] ^= 1;
  return b64(sig);
}

// Posts a signed envelope with params to the service; the reply as JSON.
class Client {
 public:
  // Keeps a reference, so the service must outlive the client.
  explicit Client(TestService& s) : s_(s) {}

  Envelope envelope(const nlohmann::json& params) const {
    Envelope e;
    e.appId = s_.appId();
    e.secret = s_.appSecret();
    e.data = dataOf(params.is_null() ? nlohmann::json::object() : params);
    // Taken from the service's own clock, so both sides agree on the time.
    e.timestamp = std::to_string(s_.nowMillis());
    return e;
  }
  // Sends the JSON as given without signing it again, so a test can alter a member after signing.
  // The path is appended to the base URL and needs its leading slash.
  HttpReply postEnvelope(const std::string& path, const nlohmann::json& envelope, long timeoutMs = 10000,
                         std::vector<std::string> headers = jsonHeaders()) const {
    return send(s_.baseUrl() + path, s_.caPemPath(), headers, envelope.dump(2), timeoutMs);
  }
  // Drops the curl result and the status; a failed transfer leaves an empty body and so a
  // discarded value.
  nlohmann::json call(const std::string& path, const nlohmann::json& params) const {
    return postEnvelope(path, envelope(params).json()).json();
  }

 private:
  TestService& s_;
};

}  // namespace mvs::test::plain
