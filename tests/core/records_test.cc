// Service records filled from JSON: the key mappings, element records of lists, and replies of
// the wrong shape, which fill what they can and never throw.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CaloginModel.h"
#include "core/Certfile.h"
#include "core/MERQAuthLevel.h"
#include "core/MERQCertModel.h"
#include "core/MERQFileHash.h"
#include "core/MERQOriginHashModel.h"
#include "core/MERQRecordMapper.h"
#include "core/MERQSM2SignCalModel.h"
#include "core/MERQSignInfo.h"
#include "core/MERQSignProtocol.h"
#include "core/MERQUserInfo.h"
#include "core/MV_FaceModel.h"
#include "core/ManyFilesSignature.h"

namespace mvs {
namespace {

using json = nlohmann::json;

// Turns inline JSON into service records with fromJSON and MERQRecordMapper::arrayOf and compares
// the resulting fields. The tests go from key names through nested lists to values of an
// unexpected type, where a value that cannot be converted leaves a number at 0 and a text empty.
// The last tests feed a set of odd values to many record types at once and check the text form of
// a user record. No state is shared, so the tests can run in any order.
TEST(Records, IdKeyMappings) {
  // "id" fills Id or ID where the record maps it; the key "Id" does not.
  EXPECT_EQ(Certfile::fromJSON({{"id", 42}}).Id, 42);
  // The mapping replaces the field's own name instead of adding to it, so this key is ignored and
  // the field keeps 0.
  EXPECT_EQ(Certfile::fromJSON({{"Id", 42}}).Id, 0);
  // With both keys present the mapped one counts: 7, not 8.
  EXPECT_EQ(CaloginModel::fromJSON({{"id", 7}, {"Id", 8}}).Id, 7);
  EXPECT_EQ(MERQCertModel::fromJSON({{"id", 9}}).ID, 9);
  // The text "11" is read as a number, and the key equal to the field name is passed over.
  EXPECT_EQ(MERQSignProtocol::fromJSON({{"id", "11"}, {"ID", 12}}).ID, 11);
  EXPECT_EQ(ManyFilesSignature::fromJSON({{"id", 13}}).Id, 13);
  // No mapping: only "Id" fills it.
  EXPECT_EQ(MERQSM2SignCalModel::fromJSON({{"id", "x"}}).Id, "");
  EXPECT_EQ(MERQSM2SignCalModel::fromJSON({{"Id", "x"}}).Id, "x");
}

TEST(Records, HashKeyFillsOriginHahAndTheFileHash) {
  auto list = MERQRecordMapper::arrayOf<MERQOriginHashModel>(json::parse(R"([
    {"asn1Pack": "MIIB", "hash": "aGFzaA==", "signNo": "S1"},
    {"originHah": "ignored", "signNo": "S2"}])"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].asn1Pack, "MIIB");
  EXPECT_EQ(list[0].originHah, "aGFzaA==");
  EXPECT_EQ(list[0].signNo, "S1");
  // The second element carries the field's own name as its key, which does not fill it; the
  // element still counts and keeps its signNo.
  EXPECT_EQ(list[1].originHah, "");

  // Here "hash" fills signHash, and a "signHash" key in the same object is not read.
  MERQFileHash fh = MERQFileHash::fromJSON({{"id", 3}, {"hash", "AQID"}, {"signHash", "ignored"}});
  EXPECT_EQ(fh.Id, 3);
  EXPECT_EQ(fh.signHash, "AQID");
}

TEST(Records, SigningTaskWithElementRecords) {
  auto info = MERQSignInfo::fromJSON(json::parse(R"({
    "signCertId": 5, "signCertUuid": "U", "protocolStatus": "1", "signNo": "N-1",
    "signFileHashes": [
      {"signHash": "ZQ==", "r1": "UjE=", "r2": "UjI=", "Id": "first"},
      {"signHash": "Zg==", "k1": "a"}],
    "fileSignHashTransferList": [{"id": 1, "hash": "AA=="}, 5, "x", null, {"id": "9"}]})"));
  EXPECT_EQ(info.signCertId, 5);
  EXPECT_EQ(info.signCertUuid, "U");
  // The service text "1" ends up as the number 1.
  EXPECT_EQ(info.protocolStatus, 1);
  EXPECT_EQ(info.signNo, "N-1");
  ASSERT_EQ(info.signFileHashes.size(), 2u);
  // Elements of signFileHashes are read by their plain field names, "signHash" and "Id", unlike
  // those of fileSignHashTransferList, which take "hash" and "id".
  EXPECT_EQ(info.signFileHashes[0].signHash, "ZQ==");
  EXPECT_EQ(info.signFileHashes[0].r1, "UjE=");
  EXPECT_EQ(info.signFileHashes[0].r2, "UjI=");
  EXPECT_EQ(info.signFileHashes[0].Id, "first");
  EXPECT_EQ(info.signFileHashes[1].k1, "a");
  // Elements that are not objects are skipped.
  ASSERT_EQ(info.fileSignHashTransferList.size(), 2u);
  // Of five elements the number, the text and the null drop out. The two objects close up in their
  // order, so {"id": "9"} moves from index 4 to index 1.
  EXPECT_EQ(info.fileSignHashTransferList[0].signHash, "AA==");
  EXPECT_EQ(info.fileSignHashTransferList[1].Id, 9);

  auto many = ManyFilesSignature::fromJSON(json::parse(R"({"id": 2, "signCertUuid": "C", "signCertId": 77,
    "fileDetailTransfers": [{"id": 10, "signHash": "AQ=="}]})"));
  // This record holds signCertId as text, so 77 becomes "77", while MERQSignInfo holds the same
  // key as a number.
  EXPECT_EQ(many.signCertId, "77");
  ASSERT_EQ(many.fileDetailTransfers.size(), 1u);
  EXPECT_EQ(many.fileDetailTransfers[0].Id, 10);
  // In this list "signHash" itself fills the field, although "id" is still mapped to Id.
  EXPECT_EQ(many.fileDetailTransfers[0].signHash, "AQ==");
}

TEST(Records, WrongShapesFillWhatTheyCan) {
  auto c = Certfile::fromJSON(json::parse(R"({
    "uuid": 123, "certStatus": "1", "signCert": {"a": 1}, "personId": [1], "keyId": null,
    "certName": true, "publicKey": 1.5, "mobileName": "m", "endDate": 20201231.0,
    "circle": 1e300, "certType": -0.0})"));
  // Scalars become text where the field is text: 123 gives "123", true gives "1", and 20201231.0
  // loses its fraction. Objects, lists and null have no text form here and leave the default.
  EXPECT_EQ(c.uuid, "123");
  EXPECT_EQ(c.certStatus, 1);
  EXPECT_EQ(c.signCert, "");
  EXPECT_EQ(c.personId, 0);
  EXPECT_EQ(c.keyId, "");
  EXPECT_EQ(c.certName, "1");
  EXPECT_EQ(c.publicKey, "1.5");
  EXPECT_EQ(c.mobileName, "m");
  EXPECT_EQ(c.endDate, "20201231");
  // Only checked for being filled, as the exact digits printed for 1e300 are not part of the rule.
  EXPECT_FALSE(c.circle.empty());

  struct IntCase {
    json value;
    int64_t expected;
  };
  // Text is read as far as it is a number, after leading blanks: "12abc" gives 12. Fractions are
  // cut towards zero, so -5.9 gives -5. Numbers beyond int64_t, such as 1e300 or 2^64 - 1, give 0,
  // whereas too long a text stops at INT64_MAX. The range has to be tested before a double is
  // converted, since C++ leaves an out-of-range conversion undefined.
  const std::vector<IntCase> ints = {
      {"12abc", 12},
      {" -7", -7},
      {"abc", 0},
      {-5.9, -5},
      {1e300, 0},
      {true, 1},
      {json::array(), 0},
      {nullptr, 0},
      {18446744073709551615ULL, 0},
      {"99999999999999999999", INT64_MAX},
  };
  for (const auto& t : ints) {
    EXPECT_EQ(Certfile::fromJSON({{"id", t.value}}).Id, t.expected) << t.value.dump();
  }
  // A task's file identifier keeps every bit the service sent.
  EXPECT_EQ(MERQFileHash::fromJSON({{"id", 2147483648LL}}).Id, 2147483648LL);
  // This is 2^53 + 1, which a double cannot hold; a detour through one would give
  // 9007199254740992.
  EXPECT_EQ(MERQFileHash::fromJSON({{"id", 9007199254740993LL}}).Id, 9007199254740993LL);
  // One below the smallest 32-bit integer, so a narrower step on the way would change it.
  EXPECT_EQ(MERQFileHash::fromJSON({{"id", -2147483649LL}}).Id, -2147483649LL);

  // A list where an object belongs, and an object where a list belongs.
  EXPECT_EQ(Certfile::fromJSON(json::array({{{"id", 1}}})).Id, 0);
  // The inner braces form a list of key and value pairs, which nlohmann::json builds as an object,
  // not as an array.
  EXPECT_TRUE(MERQSignInfo::fromJSON({{"signFileHashes", {{"signHash", "x"}}}}).signFileHashes.empty());
  EXPECT_TRUE(MERQRecordMapper::arrayOf<MERQOriginHashModel>(json::object()).empty());
}

TEST(Records, NoShapeOfValueThrows) {
  // The last entry is not valid UTF-8. nlohmann::json stores such a string but throws when it is
  // dumped with the default settings, so a conversion that dumps the value would show up here.
  const std::vector<json> odd = {nullptr,
                                 true,
                                 -1,
                                 1.5,
                                 "s",
                                 json::array(),
                                 json::object(),
                                 json::array({json::object(), 1}),
                                 json::object({{"id", json::object()}}),
                                 std::string("\xff\xfe", 2)};
  // The keys of several record types together; a type passes over those it does not know, so one
  // object serves them all.
  const std::vector<std::string> keys = {"id",
                                         "Id",
                                         "ID",
                                         "uuid",
                                         "hash",
                                         "type",
                                         "signFileHashes",
                                         "fileSignHashTransferList",
                                         "fileDetailTransfers",
                                         "signCertId",
                                         "realAuth",
                                         "matchResult",
                                         "confirmMsg",
                                         "claimTime",
                                         "certid"};
  for (const auto& v : odd) {
    json obj = json::object();
    for (const auto& k : keys) obj[k] = v;
    // Each odd value is tried twice: as the whole record, and as the value of every key in an
    // object.
    for (const json& j : {v, obj}) {
      EXPECT_NO_THROW({
        (void)Certfile::fromJSON(j);
        (void)MERQCertModel::fromJSON(j);
        (void)MERQSignInfo::fromJSON(j);
        (void)CaloginModel::fromJSON(j);
        (void)MERQUserInfo::fromJSON(j);
        (void)MERQAuthLevel::fromJSON(j);
        (void)MERQSignProtocol::fromJSON(j);
        (void)MV_FaceModel::fromJSON(j);
        (void)ManyFilesSignature::fromJSON(j);
        (void)MERQRecordMapper::arrayOf<MERQOriginHashModel>(j);
      });
    }
  }
}

TEST(Records, UserInfoDescriptionListsTenFieldsWithoutPhotos) {
  auto u = MERQUserInfo::fromJSON(json::parse(R"({"address": "A", "birthday": "B", "certid": "C", "fork": "F",
    "identyId": "I", "issue_authority": "IA", "name": "N", "sex": "S", "type": 2, "vaild_priod": "V",
    "facePhotoBase64": "PHOTO1", "backPhotoBase64": "PHOTO2"})"));
  EXPECT_EQ(u.facePhotoBase64, "");  // only the capture screen sets the photos
  EXPECT_EQ(u.backPhotoBase64, "");
  // Exact equality, so a photo or another added field would break it. The spellings identyId and
  // vaild_priod are the keys that are read as well as the names printed.
  EXPECT_EQ(u.description(),
            "address=A, birthday=B, certid=C, fork=F, identyId=I, issue_authority=IA, name=N, sex=S, type=2, "
            "vaild_priod=V");

  auto level = MERQAuthLevel::fromJSON({{"realAuth", 1}, {"authLevel", "2"}, {"phoneNo", "138"}});
  EXPECT_EQ(level.realAuth, 1);
  EXPECT_EQ(level.authLevel, 2);
  EXPECT_EQ(level.phoneNo, "138");
  // The opposite direction to MERQAuthLevel: the number 1 turns into text because matchResult is a
  // text field.
  EXPECT_EQ(MV_FaceModel::fromJSON({{"matchResult", 1}}).matchResult, "1");
}

}  // namespace
}  // namespace mvs
