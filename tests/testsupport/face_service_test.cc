// The face-verification listener as a plain libcurl client sees it: the sign check and its
// percent-encoding, session tokens, the multipart uploads kept in order and byte for byte, the
// reply's signature, scripted reply shapes and faults, the request log, and the control
// operations.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include <thread>

#include "testsupport/test_service/control_server.h"
#include "testsupport/test_service/face_service.h"
#include "tests/testsupport/plain_client.h"

namespace mvs::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs a FaceTestService inside the test process and talks to it over HTTPS with libcurl, as a
// phone would. A login with a signed query opens a session; the csrfToken in its reply is then
// needed for fetching material and for the multipart upload. The compareType given at login
// decides which paths take that token: middle goes with getactivetype and facecompare, seniorFour
// with getlips4 and facecompareFour. The same service object is used directly to make signs,
// script replies and read back uploads and the request log.
const char* const kApp = "face-app";
const char* const kTicket = "ticket-0123456789";

std::string escape(const std::string& v) {
  CURL* c = curl_easy_init();
  char* e = curl_easy_escape(c, v.data(), static_cast<int>(v.size()));
  // Copied first, because libcurl's buffer is released with curl_free on the next line.
  std::string out = e;
  curl_free(e);
  curl_easy_cleanup(c);
  return out;
}

// One field of the multipart form. The order of a vector of these is the order on the wire, which
// the upload test checks.
struct Part {
  std::string name;
  std::string data;
  std::string filename;  // non-empty: a file part
  std::string type;
};

// Write callback for libcurl, which may call it several times for one body, so it appends.
// Returning less than size * n would make libcurl abort the transfer.
size_t appendTo(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Sends the parts as multipart/form-data. A transport error is not asserted here but left in
// r.curl for the caller to look at.
plain::HttpReply postForm(const std::string& url, const std::string& ca, const std::vector<Part>& parts) {
  plain::HttpReply r;
  CURL* curl = curl_easy_init();
  curl_mime* mime = curl_mime_init(curl);
  for (const auto& p : parts) {
    curl_mimepart* m = curl_mime_addpart(mime);
    curl_mime_name(m, p.name.c_str());
    // The length is passed because the data may hold zero bytes; the video's first byte is one.
    // Without it libcurl would have to stop at the first zero.
    curl_mime_data(m, p.data.data(), p.data.size());
    if (!p.filename.empty()) curl_mime_filename(m, p.filename.c_str());
    if (!p.type.empty()) curl_mime_type(m, p.type.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // Keeps libcurl from using signals for its timeouts, which do not go well with a process that
  // runs threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  r.curl = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  // The handle reads the form during the transfer, so the form may be freed only after
  // curl_easy_perform has returned.
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  return r;
}

// Bytes computed from their position, so a second call gives the same content to compare with.
// Index 0 gives 0; index 1 gives 7919 >> 3 = 989, whose low byte is 221; index 2 gives 1979, low
// byte 187. Zero bytes and values above 127 show up any handling of the upload as text.
std::string videoBytes() {
  std::string v(50000, '\0');
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>((i * 7919) >> 3);
  return v;
}

// A new service for each test, so nonces, scripts, uploads and log start empty. That is why tests
// can count log entries and uploads exactly.
class FaceServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(face.start());
    face.registerApp(kApp, kTicket);
  }

  plain::HttpReply post(const std::string& pathAndQuery, const json& body, long timeoutMs = 10000) {
    return plain::send(face.baseUrl() + pathAndQuery, face.caPemPath(), {"Content-Type: application/json"},
                       body.dump(), timeoutMs);
  }
  // The login query with every value percent-encoded.
  std::string loginQuery(const std::string& userId, const std::string& nonce, const std::string& sign,
                         const std::string& version = "1.0") {
    // The parameters stand in the order in which the percent-encoding test later expects to find
    // them in the log.
    return "/api/idap/v2/ssoLogin?app_id=" + escape(kApp) + "&version=" + escape(version) + "&nonce=" + escape(nonce) +
           "&user_id=" + escape(userId) + "&sign=" + escape(sign);
  }
  // The log test searches for this name and idNo as literals, so a change here has to be made
  // there too, or its searches would pass without testing anything.
  static json loginBody(const std::string& compareType) {
    return {{"deviceInfo", "dt=iOS"}, {"version", "1.0"}, {"orderNo", "order-7"}, {"name", "张三"},
            {"idType", "01"},         {"idNo", "110101199003070011"}, {"compareType", compareType}};
  }
  json login(const std::string& compareType, const std::string& userId = "user-1") {
    // signLogin makes a new nonce at each call, which lets one test log in several times. The
    // version signed here must equal the default in loginQuery, because the sign covers it.
    auto signed_ = face.signLogin(kApp, userId, "1.0");
    return post(loginQuery(userId, signed_->nonce, signed_->sign), loginBody(compareType)).json();
  }
  // A complete upload for a middle session; tests leave out a part or pass a foreign token to get
  // a refusal. In the photo the escape \xd8 ends before the j, which is no hex digit, so the data
  // is two raw bytes followed by the text "jpeg", the text that the log test looks for.
  std::vector<Part> middleParts(const std::string& token) {
    return {{"bizSeqNo", "seq-1", "", ""},
            {"csrfToken", token, "", ""},
            {"orderNo", "order-7", "", ""},
            {"name", "张三", "", ""},
            {"activeType", "213", "", ""},
            {"photoFile", "\xff\xd8jpeg", "bestface-photoFile-1.jpg", "image/jpg"},
            {"videoFile", videoBytes(), "NQFaceRecord-1.mp4", "video/mp4"}};
  }

  FaceTestService face;
};

TEST_F(FaceServiceTest, LoginChecksAppNonceSignAndCompareType) {
  json middle = login("middle");
  EXPECT_EQ(middle["code"], "0") << middle.dump();
  std::string order = middle["activeType"];
  // The digits come in varying order, so they are sorted first: 312 and 231 both become 123.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, "123");
  EXPECT_EQ(middle["csrfToken"].get<std::string>().size(), 32u);
  EXPECT_FALSE(middle["bizSeqNo"].get<std::string>().empty());
  EXPECT_EQ(middle["transactionTime"].get<std::string>().size(), 14u);
  json four = login("seniorFour");
  EXPECT_EQ(four["code"], "0");
  EXPECT_EQ(four["lips"].get<std::string>().find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(four["lips"].get<std::string>().size(), 4u);
  // Two logins must not share a session token or a sequence number.
  EXPECT_NE(four["csrfToken"], middle["csrfToken"]);
  EXPECT_NE(four["bizSeqNo"], middle["bizSeqNo"]);

  const std::string nonce(32, 'n');
  const std::string sign = *face.signFor(kApp, "u", nonce, "1.0");
  // The order of the cases matters. The two wrong-sign cases come first, and the one for another
  // version uses the very nonce that "first use" then logs in with, which shows that a refused
  // login does not use a nonce up. The short nonce is signed correctly, so its length of 31 is
  // what refuses it. The unknown app also has a bad sign, yet the app is what gets reported.
  struct Case {
    const char* name;
    std::string query;
    json body;
    const char* code;
  } cases[] = {
      {"sign of another user", loginQuery("v", std::string(32, 'a'), sign), loginBody("middle"), face_code::kBadSign},
      {"sign of another version", loginQuery("u", nonce, sign, "2.0"), loginBody("middle"), face_code::kBadSign},
      {"short nonce", loginQuery("u", std::string(31, 'n'), *face.signFor(kApp, "u", std::string(31, 'n'), "1.0")),
       loginBody("middle"), face_code::kBadNonce},
      {"unknown app", "/api/idap/v2/ssoLogin?app_id=other&version=1.0&nonce=" + nonce + "&user_id=u&sign=x",
       loginBody("middle"), face_code::kUnknownApp},
      {"other compare type", loginQuery("u", std::string(32, 'b'), *face.signFor(kApp, "u", std::string(32, 'b'), "1.0")),
       loginBody("senior"), face_code::kBadCompareType},
      {"first use", loginQuery("u", nonce, sign), loginBody("middle"), "0"},
      {"nonce used again", loginQuery("u", nonce, sign), loginBody("middle"), face_code::kNonceUsed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(c.query, c.body).json()["code"], c.code);
  }
}

TEST_F(FaceServiceTest, ValuesSentWithoutPercentEncodingFailTheCheck) {
  const std::string userId = "u 1&x=#用户";
  // A nonce whose sign holds "+" and "/" (every sign ends in "=").
  std::string nonce, sign;
  // Whether a sign holds both characters depends on its nonce, so new pairs are drawn until one
  // does. The limit of 1000 keeps the loop finite, and the ASSERTs below report it if no such pair
  // turned up.
  for (int i = 0; i < 1000 && (sign.find('+') == std::string::npos || sign.find('/') == std::string::npos); ++i) {
    auto s = face.signLogin(kApp, userId, "1.0");
    nonce = s->nonce, sign = s->sign;
  }
  ASSERT_NE(sign.find('+'), std::string::npos);
  ASSERT_NE(sign.find('/'), std::string::npos);
  ASSERT_EQ(sign.back(), '=');

  std::string raw = "/api/idap/v2/ssoLogin?app_id=" + std::string(kApp) + "&version=1.0&nonce=" + nonce +
                    "&user_id=" + userId + "&sign=" + sign;
  // With a raw space in the URL libcurl may refuse to send at all, so the test asks for anything
  // but "0" and names no code.
  EXPECT_NE(plain::codeOf(post(raw, loginBody("middle")).json()), "0");
  // Without the space libcurl sends it raw, and "&" and "#" cut the values short.
  auto noSpace = face.signLogin(kApp, "u1&x=#用户", "1.0");
  // Here user_id ends at the "&" and arrives as "u1", while the text from "#" on is a fragment
  // that is not sent, and the sign goes with it.
  std::string rawUser = "/api/idap/v2/ssoLogin?app_id=" + std::string(kApp) + "&version=1.0&nonce=" + noSpace->nonce +
                        "&user_id=u1&x=#用户&sign=" + escape(noSpace->sign);
  EXPECT_EQ(post(rawUser, loginBody("middle")).json()["code"], face_code::kBadSign);
  // The same nonce and sign pass once encoded, so the encoding alone made the difference, and the
  // refused try had not used up the nonce.
  EXPECT_EQ(post(loginQuery("u1&x=#用户", noSpace->nonce, noSpace->sign), loginBody("middle")).json()["code"], "0");
  // Only the sign is left raw this time. A "+" in a query is read as a space, so the service
  // compares a different text.
  std::string rawSign = "/api/idap/v2/ssoLogin?app_id=" + std::string(kApp) + "&version=1.0&nonce=" + nonce +
                        "&user_id=" + escape(userId) + "&sign=" + sign;
  EXPECT_EQ(post(rawSign, loginBody("middle")).json()["code"], face_code::kBadSign);
  EXPECT_EQ(post(loginQuery(userId, nonce, sign), loginBody("middle")).json()["code"], "0");
  // The log holds the decoded query, the sign and the nonce only as digests.
  auto log = face.requestLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().query, (std::vector<std::pair<std::string, std::string>>{
                                  {"app_id", kApp},
                                  {"version", "1.0"},
                                  {"nonce", "sha256:" + plain::sha256Hex(nonce)},
                                  {"user_id", userId},
                                  {"sign", "sha256:" + plain::sha256Hex(sign)}}));
}

TEST_F(FaceServiceTest, FetchesNeedTheSessionTokenInQueryAndBody) {
  std::string middle = login("middle")["csrfToken"], four = login("seniorFour")["csrfToken"];
  // Takes the two tokens separately so that a case can make them disagree.
  auto fetch = [&](const std::string& path, const std::string& queryToken, const std::string& bodyToken) {
    return post(path + "?version=1.0&csrfToken=" + escape(queryToken), {{"csrfToken", bodyToken}, {"orderNo", "o"}}).json();
  };
  json active = fetch("/api/middle/getactivetype", middle, middle);
  EXPECT_EQ(active["code"], "0");
  EXPECT_EQ(active["activeType"].get<std::string>().size(), 3u);
  json lips = fetch("/api/senior/getlips4", four, four);
  EXPECT_EQ(lips["code"], "0");
  EXPECT_EQ(lips["lips"].get<std::string>().size(), 4u);

  // Both tokens belong to live sessions; they are refused because they differ from each other.
  EXPECT_EQ(fetch("/api/middle/getactivetype", middle, four)["code"], face_code::kBadToken);
  EXPECT_EQ(fetch("/api/middle/getactivetype", "nope", "nope")["code"], face_code::kBadToken);
  // A live token of the other session type gets its own code, different from the one for an
  // unknown token.
  EXPECT_EQ(fetch("/api/middle/getactivetype", four, four)["code"], face_code::kWrongPath);
  EXPECT_EQ(fetch("/api/senior/getlips4", middle, middle)["code"], face_code::kWrongPath);
  EXPECT_EQ(post("/api/middle/getactivetype?csrfToken=" + middle, json::array()).json()["code"], face_code::kBadBody);
  EXPECT_EQ(post("/api/other", json::object()).json()["code"], face_code::kUnknownPath);

  // Replaces the next generated material and is handed out as given: "1230" has four digits where
  // this path normally gives three.
  face.setNextMaterial("1230");
  EXPECT_EQ(fetch("/api/middle/getactivetype", middle, middle)["activeType"], "1230");
}

TEST_F(FaceServiceTest, UploadsKeepPartsInOrderAndBytesAndSignTheReply) {
  std::string token = login("middle")["csrfToken"];
  auto reply = postForm(face.baseUrl() + "/api/middle/facecompare", face.caPemPath(), middleParts(token));
  json j = reply.json();
  ASSERT_EQ(j["code"], "0") << reply.body;
  EXPECT_EQ(j["faceCode"], "1");
  EXPECT_EQ(j["retry"], "0");

  auto uploads = face.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  std::vector<std::string> names;
  for (const auto& p : uploads[0].parts) names.push_back(p.name);
  // Compared as an ordered list, so a service that sorted or regrouped the parts would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"bizSeqNo", "csrfToken", "orderNo", "name", "activeType", "photoFile", "videoFile"}));
  EXPECT_EQ(uploads[0].part("videoFile")->body, videoBytes());
  EXPECT_EQ(uploads[0].part("videoFile")->filename, "NQFaceRecord-1.mp4");
  EXPECT_EQ(uploads[0].part("videoFile")->contentType, "video/mp4");
  EXPECT_EQ(uploads[0].part("photoFile")->contentType, "image/jpg");
  auto log = face.requestLog();
  EXPECT_EQ(log.back().bizSeqNo, "seq-1");
  // Stops the test before parts[6], the seventh and last part, which is the video, is read from a
  // shorter list.
  ASSERT_EQ(log.back().parts.size(), 7u);
  EXPECT_EQ(log.back().parts[6].sha256, plain::sha256Hex(videoBytes()));

  // The sign is the signer's signature over orderNo, faceCode and bizSeqNo; the signer chains
  // to the CA the client trusts.
  Bytes sig = plain::unb64(j["sign"]);
  // The text has to be rebuilt from the same values the service signed: order-7 from the uploaded
  // orderNo, "1" from the faceCode checked above, and the bizSeqNo of the reply.
  std::string message = FaceTestService::signedText("order-7", "1", j["bizSeqNo"]);
  X509* signer = face.signerCertificate();
  // A get0 function in OpenSSL lends its result, so key is not freed here and is valid as long as
  // signer is.
  EVP_PKEY* key = X509_get0_pubkey(signer);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  // Compared with 1 because a failed check gives 0 and an error may give a negative number, which
  // would count as true.
  EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()), 1);
  EVP_MD_CTX_free(ctx);
  const std::string caPem = face.caPem();
  // The BIO reads from caPem without copying it, so the string must outlive the BIO; the result of
  // caPem() is held in a variable for that.
  BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(ca, nullptr);
  // Checks the signature on the signer's certificate with the CA's key, and nothing else such as
  // dates or names.
  EXPECT_EQ(X509_verify(signer, X509_get0_pubkey(ca)), 1);
  X509_free(ca);
}

TEST_F(FaceServiceTest, UploadRefusals) {
  std::string middle = login("middle")["csrfToken"], four = login("seniorFour")["csrfToken"];
  // Returns the full upload less the part of that name, with the others in their order, so one
  // missing part is all that can cause the refusal.
  auto without = [&](const std::string& token, const char* name) {
    std::vector<Part> parts;
    for (auto& p : middleParts(token)) {
      if (p.name != name) parts.push_back(p);
    }
    return parts;
  };
  // Type 0 is the middle session and type 1 the seniorFour one. The photo may be missing for type
  // 1 but not for type 0. A missing csrfToken is reported as a bad token, not as a missing part.
  struct Case {
    const char* name;
    const char* path;
    std::vector<Part> parts;
    const char* code;
  } cases[] = {
      {"type 1 without photo or action", "/api/senior/facecompareFour", without(four, "photoFile"), "0"},
      {"no photo for type 0", "/api/middle/facecompare", without(middle, "photoFile"), face_code::kMissingPart},
      {"no video", "/api/middle/facecompare", without(middle, "videoFile"), face_code::kMissingPart},
      {"no token", "/api/middle/facecompare", without(middle, "csrfToken"), face_code::kBadToken},
      {"unknown token", "/api/middle/facecompare", middleParts("nope"), face_code::kBadToken},
      {"type 1 session on the type 0 path", "/api/middle/facecompare", middleParts(four), face_code::kWrongPath},
      {"type 0 session on the type 1 path", "/api/senior/facecompareFour", middleParts(middle), face_code::kWrongPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(postForm(face.baseUrl() + c.path, face.caPemPath(), c.parts).json()["code"], c.code);
  }
  EXPECT_EQ(face.uploads().size(), std::size(cases));  // refused uploads are kept too
  // Comes after the count, so this request cannot change it. JSON sent to an upload path is
  // refused for its form.
  EXPECT_EQ(post("/api/middle/facecompare", json::object()).json()["code"], face_code::kBadBody);
}

TEST_F(FaceServiceTest, ScriptedReplyShapes) {
  // Written without the leading slash, while a later call has it; both script the same path.
  const char* path = "api/senior/getlips4";
  std::string token = login("seniorFour")["csrfToken"];
  auto fetch = [&] {
    return post("/api/senior/getlips4?csrfToken=" + token, {{"csrfToken", token}});
  };
  // With inResult the material and bizSeqNo move into a "result" object, while code stays at the
  // top level.
  FaceAnswer nested;
  nested.inResult = true;
  FaceAnswer html = FaceAnswer::setting({{"lips", "1 2 3 4"}});
  html.contentType = "text/html";
  struct Case {
    const char* name;
    FaceAnswer answer;
    std::function<void(const plain::HttpReply&)> check;
  } cases[] = {
      {"fields inside result", nested,
       [](const plain::HttpReply& r) {
         json j = r.json();
         EXPECT_EQ(j["code"], "0");
         EXPECT_EQ(j["result"]["lips"].get<std::string>().size(), 4u);
         EXPECT_FALSE(j["result"]["bizSeqNo"].get<std::string>().empty());
         EXPECT_FALSE(j.contains("lips"));
       }},
      {"a null and a numeric code", FaceAnswer::setting({{"lips", nullptr}, {"code", 0}}),
       [](const plain::HttpReply& r) {
         EXPECT_TRUE(r.json()["lips"].is_null());
         EXPECT_TRUE(r.json()["code"].is_number());
       }},
      {"material removed", FaceAnswer::removing({"lips", "msg"}),
       [](const plain::HttpReply& r) { EXPECT_FALSE(r.json().contains("lips")); EXPECT_FALSE(r.json().contains("msg")); }},
      {"JSON as text/html", html,
       [](const plain::HttpReply& r) {
         EXPECT_EQ(r.contentType, "text/html");
         EXPECT_EQ(r.json()["lips"], "1 2 3 4");
       }},
      {"a code of the test's choosing", FaceAnswer::of(Fault::replaceCode("66")),
       [](const plain::HttpReply& r) { EXPECT_EQ(r.json()["code"], "66"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a count an answer serves one reply. Each case fetches once, so nothing is left over
    // for the next one.
    face.script(path, c.answer);
    c.check(fetch());
  }
  // Counted and lasting answers; afterwards the path answers normally.
  face.script(path, FaceAnswer::setting({{"lips", "123"}}), 2);
  EXPECT_EQ(fetch().json()["lips"], "123");
  EXPECT_EQ(fetch().json()["lips"], "123");
  // The two scripted replies are used up. The generated value has four characters, so its length
  // tells it from the scripted "123".
  EXPECT_EQ(fetch().json()["lips"].get<std::string>().size(), 4u);
  // Lasts until clearScripts(); five characters again set it apart from generated material.
  face.script("/api/senior/getlips4", FaceAnswer::setting({{"lips", "12345"}}), TestService::kAlways);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch().json()["lips"], "12345");
  face.clearScripts();
  EXPECT_EQ(fetch().json()["lips"].get<std::string>().size(), 4u);

  // A comparison reply reshaped: not matched, no sign, no retry.
  std::string middle = login("middle")["csrfToken"];
  face.script("api/middle/facecompare", [] {
    // One answer both sets and removes fields. setting() fills the first list and remove is
    // assigned afterwards, which is why a small function called on the spot builds it. The null
    // faceMsg stays in the reply; sign and retry are gone from it.
    FaceAnswer a = FaceAnswer::setting({{"faceCode", "0"}, {"faceMsg", nullptr}});
    a.remove = {"sign", "retry"};
    return a;
  }());
  json j = postForm(face.baseUrl() + "/api/middle/facecompare", face.caPemPath(), middleParts(middle)).json();
  EXPECT_EQ(j["faceCode"], "0");
  EXPECT_TRUE(j["faceMsg"].is_null());
  EXPECT_FALSE(j.contains("sign"));
  EXPECT_FALSE(j.contains("retry"));
}

TEST_F(FaceServiceTest, FaultsAsAPlainClientSeesThem) {
  std::string token = login("middle")["csrfToken"];
  const char* path = "/api/middle/getactivetype";
  auto fetch = [&](long timeoutMs = 10000) {
    return post(std::string(path) + "?csrfToken=" + token, {{"csrfToken", token}}, timeoutMs);
  };
  face.script(path, FaceAnswer::of(Fault::delayFor(2s)));
  auto slow = fetch(300);
  EXPECT_EQ(slow.curl, CURLE_OPERATION_TIMEDOUT);
  // The client gives up after 300 ms while the reply is held back for 2 s; staying under 1500 ms
  // shows that it did not wait for the reply.
  EXPECT_LT(slow.elapsed, 1500ms);

  face.script(path, FaceAnswer::of(Fault::httpStatus(500)));
  auto status = fetch();
  EXPECT_EQ(status.status, 500);
  // This fault changes the HTTP status and leaves the normal body, so a client that looks only at
  // the code would see success.
  EXPECT_EQ(status.json()["code"], "0");

  face.script(path, FaceAnswer::of(Fault::emptyBody()));
  EXPECT_TRUE(fetch().body.empty());
  face.script(path, FaceAnswer::of(Fault::htmlBody()));
  // The body is no JSON, which shows here as a discarded value instead of an exception.
  EXPECT_TRUE(fetch().json().is_discarded());
  face.script(path, FaceAnswer::of(Fault::closeConnection()));
  auto dropped = fetch();
  EXPECT_NE(dropped.curl, CURLE_OK);
  // The connection closed before a status line came, so there is no HTTP status to report.
  EXPECT_EQ(dropped.status, 0);
  EXPECT_EQ(fetch().json()["code"], "0");
  auto log = face.requestLog();
  // The dropped request is the last but one, since the normal fetch after it was logged as well.
  EXPECT_EQ(log[log.size() - 2].fault, "closeConnection");

  // stop() ends a long delay at once, dropping its connection.
  face.script(path, FaceAnswer::of(Fault::delayFor(30s)));
  std::thread client([&] { EXPECT_NE(fetch(20000).curl, CURLE_OK); });
  // Waits until the new request is in the log, so that stop() meets a reply which is already being
  // delayed; it gives up after 400 * 5 ms = 2 s.
  for (int i = 0; i < 400 && face.requestLog().size() < log.size() + 1; ++i) std::this_thread::sleep_for(5ms);
  auto t0 = std::chrono::steady_clock::now();
  face.stop();
  client.join();
  // Well below the 30 s delay and the client's own 20 s timeout, so neither of them can have ended
  // the request.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(FaceServiceTest, LogNeverHoldsNameIdNumberOrMedia) {
  std::string token = login("middle")["csrfToken"];
  postForm(face.baseUrl() + "/api/middle/facecompare", face.caPemPath(), middleParts(token));
  std::string all;
  for (const auto& r : face.requestLog()) all += toJson(r).dump() + "\n";
  EXPECT_EQ(all.find("张三"), std::string::npos);
  EXPECT_EQ(all.find("\\u5f20"), std::string::npos);
  EXPECT_EQ(all.find("110101199003070011"), std::string::npos);
  // This finds the photo's bytes and nothing else: its content type and file name say jpg, not
  // jpeg.
  EXPECT_EQ(all.find("jpeg"), std::string::npos);
  // The number is logged as a digest, so requests can still be matched by it.
  EXPECT_NE(all.find(plain::sha256Hex("110101199003070011")), std::string::npos);
  EXPECT_EQ(face.requestLog()[0].body["compareType"], "middle");
}

TEST_F(FaceServiceTest, ControlOperations) {
  TestService main;
  ASSERT_TRUE(main.start());
  std::string token = ControlServer::randomToken();
  // The control listener is built on a second service, main, and is therefore reached with main's
  // CA file, while logins use that of face. The face operations are added before it starts.
  ControlServer control(main, token);
  addFaceControlOperations(control, face);
  ASSERT_TRUE(control.start());
  auto call = [&](const std::string& op, std::optional<json> in) {
    return plain::send(control.baseUrl() + "/control/face-service/" + op, main.caPemPath(),
                       {"Authorization: Bearer " + token, "Content-Type: application/json"},
                       in ? std::optional<std::string>(in->dump()) : std::nullopt).json();
  };
  call("app", json{{"appId", "demo"}, {"ticket", "t-1"}});
  json pair = call("login", json{{"appId", "demo"}, {"userId", "u"}, {"version", "2"}});
  ASSERT_EQ(pair["nonce"].get<std::string>().size(), 32u);
  // signFor on the service itself gives the same sign, so the operation works on this very object
  // and the app registered over HTTPS is known to it.
  EXPECT_EQ(pair["sign"], *face.signFor("demo", "u", pair["nonce"], "2"));
  call("material", json{{"material", "321"}});
  call("answer", json{{"path", "api/idap/v2/ssoLogin"}, {"answer", FaceAnswer::setting({{"msg", "scripted"}}).toJson()}});
  json login = post("/api/idap/v2/ssoLogin?app_id=demo&version=2&nonce=" + pair["nonce"].get<std::string>() +
                        "&user_id=u&sign=" + escape(pair["sign"]),
                    loginBody("middle"))
                   .json();
  EXPECT_EQ(login["code"], "0");
  // The login is for middle, so the scripted material comes back as activeType. The scripted msg
  // is in the same reply, so the two settings work together.
  EXPECT_EQ(login["activeType"], "321");
  EXPECT_EQ(login["msg"], "scripted");
  json log = call("log", std::nullopt);
  // Only the login is in there; the control calls made before it are not logged as face requests.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/api/idap/v2/ssoLogin");
  EXPECT_EQ(log[0]["replyCode"], "0");
  // Without the Authorization header even reading the log is refused.
  EXPECT_EQ(plain::send(control.baseUrl() + "/control/face-service/log", main.caPemPath(), {}, std::nullopt).status, 401);
}

}  // namespace
}  // namespace mvs::test
