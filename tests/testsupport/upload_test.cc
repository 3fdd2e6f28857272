// The video upload in the client's exact byte form (a boundary with "$" and "#", the file's
// content type inside the disposition line) arrives byte-identical; the lenient reader's edges.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "testsupport/test_service/multipart.h"
#include "tests/testsupport/plain_client.h"

namespace mvs::test {
namespace {

using nlohmann::json;

// '$' and '#' are outside the characters the MIME standard allows in a boundary, so a strict
// multipart reader could turn this one down.
const std::string kBoundary = "sf5$sd#djkslajs";

// Members in the order given, then the file part, byte for byte as the client writes them.
std::string clientBody(const std::vector<std::pair<std::string, std::string>>& members, const std::string& filename,
                       const std::string& file) {
  std::string b;
  for (const auto& [name, value] : members)
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  // The type follows the filename after a semicolon and with '=', so it is not a header of its own
  // and a reader must pick it out of the disposition line.
  b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
       "\";Content-Type=application/octet-stream\r\n\r\n" + file;
  // The CRLF before the closing delimiter belongs to the delimiter and not to the file. A reader
  // that kept it would return two bytes too many.
  b += "\r\n--" + kBoundary + "--\r\n";
  return b;
}

// The order matters to UploadEnvelopeIsCheckedToo, which replaces the entry at index 3,
// sysVersion.
std::vector<std::string> uploadHeaders() {
  return {"Content-Type: multipart/form-data; charset=utf-8;boundary=" + kBoundary,
          "medium: 0123456789ABCDEF0123456789ABCDEF", "mediumType: 2", "sysVersion: 2.4.1", "phoneModel: Linux test"};
}

TEST(UploadTest, FiveMegabytesArriveByteIdentical) {
  TestService service;
  ASSERT_TRUE(service.start());
  std::string voucherId = service.createVoucher("BIZ", "13800000000");
  std::string file(5 * 1024 * 1024, '\0');
  // Random bytes include zeros, CRs and LFs, so any step that treats the body as text would alter
  // the file.
  RAND_bytes(reinterpret_cast<unsigned char*>(file.data()), static_cast<int>(file.size()));
  // The file may hold the boundary's text after CRLF only by chance; keep the test honest.
  ASSERT_EQ(file.find("\r\n--" + kBoundary), std::string::npos);

  plain::Client client(service);
  // The envelope covers the two parameters only. The file is sent beside it as a separate part.
  plain::Envelope e = client.envelope({{"storeUuid", "STORE-1"}, {"voucherId", voucherId}});
  std::vector<std::pair<std::string, std::string>> members = {{"app_id", e.appId},  {"attachment", e.attachment},
                                                              {"bussNo", e.bussNo}, {"data", *e.data},
                                                              {"signInfo", e.signInfo()}, {"timestamp", e.timestamp}};
  std::string body = clientBody(members, "NQFaceRecord-1.mp4", file);
  auto r = plain::send(service.baseUrl() + "/api/v1/facePlug/storeVideo", service.caPemPath(), uploadHeaders(), body);
  ASSERT_EQ(r.json().value("code", ""), "0") << r.body;
  auto stored = service.storedVideo("STORE-1");
  ASSERT_TRUE(stored);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two five-megabyte strings.
  EXPECT_TRUE(std::string(stored->begin(), stored->end()) == file);

  auto log = service.requestLog();
  // Creating the voucher leaves no entry in the log, so the upload is the only one.
  ASSERT_EQ(log.size(), 1u);
  // Six members and the file. Their order is kept, which puts app_id at index 0 and the file at
  // index 6.
  ASSERT_EQ(log[0].parts.size(), 7u);
  EXPECT_EQ(log[0].parts[0].name, "app_id");
  EXPECT_EQ(log[0].parts[6].name, "file");
  EXPECT_EQ(log[0].parts[6].filename, "NQFaceRecord-1.mp4");
  EXPECT_EQ(log[0].parts[6].contentType, "application/octet-stream");
  EXPECT_EQ(log[0].parts[6].size, file.size());
  EXPECT_EQ(log[0].parts[6].sha256, plain::sha256Hex(file));
  EXPECT_EQ(log[0].data["storeUuid"], "STORE-1");
}

TEST(UploadTest, UploadEnvelopeIsCheckedToo) {
  TestService service;
  ASSERT_TRUE(service.start());
  plain::Client client(service);
  plain::Envelope e = client.envelope({{"storeUuid", "S"}, {"voucherId", "V"}});
  std::vector<std::pair<std::string, std::string>> members = {{"app_id", e.appId},  {"attachment", e.attachment},
                                                              {"bussNo", e.bussNo}, {"data", *e.data},
                                                              {"signInfo", std::string(64, '0')}, {"timestamp", e.timestamp}};
  auto url = service.baseUrl() + "/api/v1/facePlug/storeVideo";
  auto r = plain::send(url, service.caPemPath(), uploadHeaders(), clientBody(members, "v.mp4", "video"));
  EXPECT_EQ(r.json()["code"], std::to_string(service_code::kBadSignInfo));
  auto headers = uploadHeaders();
  // Puts the SDK's version where the host's belongs. These headers are used only against the
  // strict service below.
  headers[3] = "sysVersion: SDK_v1.3.20200402";
  // The upload carries the host's version, which the service may be told to expect exactly.
  TestService strict([&] {
    // The options are needed when the service is constructed, so a lambda called on the spot fills
    // them in.
    TestService::Options opt;
    opt.hostVersion = "2.4.1";
    return opt;
  }());
  ASSERT_TRUE(strict.start());
  plain::Client strictClient(strict);
  // A fresh envelope made for the strict service, with its proper signInfo, leaves the version
  // header as the one thing wrong.
  plain::Envelope se = strictClient.envelope({{"storeUuid", "S"}, {"voucherId", "V"}});
  std::vector<std::pair<std::string, std::string>> sm = {{"app_id", se.appId},  {"attachment", se.attachment},
                                                         {"bussNo", se.bussNo}, {"data", *se.data},
                                                         {"signInfo", se.signInfo()}, {"timestamp", se.timestamp}};
  auto refused = plain::send(strict.baseUrl() + "/api/v1/facePlug/storeVideo", strict.caPemPath(), headers,
                             clientBody(sm, "v.mp4", "video"));
  EXPECT_EQ(refused.json()["code"], std::to_string(service_code::kBadSysVersion));
}

TEST(MultipartReader, Edges) {
  using service::parseMultipart;
  EXPECT_EQ(service::multipartBoundary("multipart/form-data; charset=utf-8;boundary=sf5$sd#djkslajs"), kBoundary);
  // The quotes are removed and the space inside them is kept.
  EXPECT_EQ(service::multipartBoundary("multipart/form-data; boundary=\"a b\""), "a b");
  EXPECT_FALSE(service::multipartBoundary("multipart/form-data"));

  // The length 6 is given because the text holds a zero byte, at which the plain constructor would
  // stop. The CRLF inside the data is not followed by a delimiter, so it must stay part of the
  // file.
  std::string body = clientBody({{"a", "1"}, {"empty", ""}}, "f.bin", std::string("x\r\ny\0z", 6));
  auto parts = parseMultipart(body, kBoundary);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[1].name, "empty");
  // A member with no value is still a part, with an empty body, and is not dropped.
  EXPECT_EQ((*parts)[1].body, "");
  EXPECT_EQ((*parts)[2].body, std::string("x\r\ny\0z", 6));

  // A separate Content-Type line, as a standard client writes it, is read as well.
  std::string standard = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n"
                         "Content-Type: video/mp4\r\n\r\nDATA\r\n--B--\r\n";
  auto sp = parseMultipart(standard, "B");
  ASSERT_TRUE(sp);
  EXPECT_EQ((*sp)[0].contentType, "video/mp4");

  // Four broken inputs: nothing at all, a foreign boundary, a body cut in half, and a delimiter
  // that does not start the text. Each gives no result at all, never a partial list.
  for (const std::string& bad : {std::string(""), std::string("--X\r\n"), body.substr(0, body.size() / 2),
                                std::string("garbage--" + kBoundary)}) {
    EXPECT_FALSE(parseMultipart(bad, kBoundary)) << bad;
  }
}

}  // namespace
}  // namespace mvs::test
