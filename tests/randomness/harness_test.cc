// The conformance and performance harness: vector files checked against OpenSSL's SM3, SM4 and
// SM2 on the same inputs, the round trips between the writing and the checking operations, the
// bounded readers, the sample files and the timing formats.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../crypto_module/sm2_test_util.h"
#include "crypto_module/merq_cm.h"
#include "crypto_module/rand_internal.h"
#include "platform/paths.h"
#include "randomness/harness_internal.h"
#include "randomness/merq_harness.h"
#include "randomness/merq_randomness.h"
#include "randomness/randomness_internal.h"
#include "testsupport/temp_dir.h"

namespace {

using sm2test::Bytes;
using sm2test::fromHex;

// A vector file's lines as label -> value, with its line order.
struct Vectors {
  std::map<std::string, std::string> values;
  std::vector<std::string> labels;
  Bytes bytes(const std::string& label) const { return fromHex(values.at(label)); }
};

Vectors parse(const std::string& text) {
  Vectors v;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t eq = line.find("= ");
    if (eq != std::string::npos) {
      v.labels.push_back(line.substr(0, eq));
      v.values[line.substr(0, eq)] = line.substr(eq + 2);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return v;
}

// Bytes as the harness prints them: lower-case hexadecimal, each followed by a blank.
std::string spacedHex(const Bytes& bytes) {
  std::string s;
  for (unsigned char b : bytes) {
    char h[4];
    std::snprintf(h, sizeof h, "%02x ", b);
    s += h;
  }
  return s;
}

unsigned fileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

Bytes sm4(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

class Harness : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(MERQ_CM_Initialize(), 0u); }

  // Runs an operation in the test's folder and hands back what it printed.
  int32_t run(int32_t op, uint32_t len, std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    int32_t rv = MERQ_CM_Function_Test(op, len, dir_.c_str());
    std::string printed = testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = printed;
    return rv;
  }
  std::string file(const std::string& name) const { return dir_ + name; }
  std::string read(const std::string& name) const { return mvs::test::readFile(file(name)); }
  void write(const std::string& name, const std::string& text) const { ASSERT_TRUE(mvs::test::writeFile(file(name), text)); }
  void rename(const std::string& from, const std::string& to) const {
    ASSERT_EQ(std::rename(file(from).c_str(), file(to).c_str()), 0);
  }

  mvs::test::TempDir tmp_{"harness"};
  std::string dir_ = tmp_.path() + "/";
};

// ---- Vector files against OpenSSL -------------------------------------------------------------

TEST_F(Harness, Sm3FileHoldsOpenSslsDigestOfItsMessage) {
  for (uint32_t len : {16u, 512u}) {
    std::string out;
    ASSERT_EQ(run(2, len, &out), 0);
    const std::string name = "SM3_" + std::to_string(len) + ".txt";
    EXPECT_NE(out.find("filename=" + file(name) + "\n"), std::string::npos);
    const std::string text = read(name);
    EXPECT_NE(text.back(), '\n');
    Vectors v = parse(text);
    EXPECT_EQ(v.labels, (std::vector<std::string>{"消息长度", "消息", "杂凑值"}));
    char lenText[16];
    std::snprintf(lenText, sizeof lenText, "%08x", len);
    EXPECT_EQ(v.values["消息长度"], lenText);
    const Bytes msg = v.bytes("消息");
    ASSERT_EQ(msg.size(), len);
    EXPECT_EQ(v.values["杂凑值"], sm2test::toHex(sm2test::sm3(msg)));  // upper-case hex
    EXPECT_EQ(fileMode(file(name)), 0644u);
  }
}

TEST_F(Harness, Sm4FilesHoldOpenSslsCiphertextAndDecryptBack) {
  struct Case {
    int encOp, decOp;
    const char *encName, *decName;
    bool cbc;
  };
  for (const Case& c : {Case{7, 8, "SM4_ECB_encode.txt", "SM4_ECB_解密.txt", false},
                        Case{9, 10, "SM4_CBC_encode.txt", "SM4_CBC_解密.txt", true}}) {
    std::string out;
    ASSERT_EQ(run(c.encOp, 64, &out), 0) << c.encName;
    EXPECT_NE(out.find("\n\nSM4加密测试：\n\n"), std::string::npos);
    const std::string text = read(c.encName);
    Vectors v = parse(text);
    const std::vector<std::string> cbcLabels = {"密钥", "IV", "明文长度", "明文", "密文"};
    const std::vector<std::string> ecbLabels = {"密钥", "明文长度", "明文", "密文"};
    EXPECT_EQ(v.labels, c.cbc ? cbcLabels : ecbLabels);
    EXPECT_EQ(v.values["明文长度"], "00000040");
    const Bytes iv = c.cbc ? v.bytes("IV") : Bytes{};
    EXPECT_EQ(v.bytes("密文"), sm4(c.cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), v.bytes("密钥"), iv, v.bytes("明文")));
    // The key is in the file, so only its owner may read it.
    EXPECT_EQ(fileMode(file(c.encName)), 0600u);

    // As written the file has no ciphertext length and is no valid decryption file.
    write(c.decName, text);
    EXPECT_EQ(run(c.decOp, 0), -1);
    write(c.decName, text + "\n密文长度= " + "00000040");
    ASSERT_EQ(run(c.decOp, 0, &out), 0) << c.decName;
    EXPECT_NE(out.find("解密结果=" + spacedHex(v.bytes("明文")) + "\n"), std::string::npos);
    EXPECT_NE(out.find("SM4解密结果正确!\n\n"), std::string::npos);
    // Another plaintext is caught.
    std::string wrong = text + "\n密文长度= 00000040";
    const size_t at = wrong.find("明文= ") + std::string("明文= ").size();
    wrong[at] = wrong[at] == '0' ? '1' : '0';
    write(c.decName, wrong);
    ASSERT_EQ(run(c.decOp, 0, &out), -1);
    EXPECT_NE(out.find("SM4解密结果错误!\n\n"), std::string::npos);
  }
}

TEST_F(Harness, Sm2SignatureFileVerifiesHereAndWithOpenSsl) {
  ASSERT_EQ(run(3, 32), 0);
  EXPECT_EQ(fileMode(file("SM2_签名.txt")), 0600u);
  const std::string text = read("SM2_签名.txt");
  Vectors v = parse(text);
  EXPECT_EQ(v.labels, (std::vector<std::string>{"公钥", "私钥", "签名者ID", "签名数据长度", "签名数据", "签名结果"}));
  EXPECT_EQ(v.values["签名数据长度"], "00000020");
  const Bytes pub = v.bytes("公钥"), id = v.bytes("签名者ID"), data = v.bytes("签名数据"), sig = v.bytes("签名结果");
  ASSERT_EQ(id.size(), 32u);
  // OpenSSL's verdict over e = SM3(Z || M), Z over the file's own signer ID.
  const std::string idText(id.begin(), id.end());
  const Bytes e = sm2test::sm3(sm2test::cat(sm2test::zValue(pub, idText), data));
  EXPECT_TRUE(sm2test::opensslVerifyRaw(sm2test::keyFromBlobs(nullptr, pub).get(), e, sig.data()));
  // The private key belongs to the public one: OpenSSL signs with it and verifies under the other.
  const Bytes pri = v.bytes("私钥");
  const Bytes again = sm2test::opensslSignMessage(sm2test::keyFromBlobs(&pri, pub).get(), data);
  ASSERT_EQ(again.size(), 64u);
  EXPECT_TRUE(sm2test::opensslVerifyMessage(sm2test::keyFromBlobs(nullptr, pub).get(), data, again.data()));

  rename("SM2_签名.txt", "SM2_验签.txt");
  std::string out;
  ASSERT_EQ(run(4, 0, &out), 0);
  EXPECT_NE(out.find("hash=" + spacedHex(e) + "\n"), std::string::npos);
  EXPECT_NE(out.find("SM2验签成功!\n\n"), std::string::npos);

  // One changed data byte fails.
  std::string tampered = text;
  const size_t at = tampered.find("签名数据= ") + std::string("签名数据= ").size();
  tampered[at] = tampered[at] == 'F' ? 'E' : 'F';
  write("SM2_验签.txt", tampered);
  ASSERT_EQ(run(4, 0, &out), -1);
  EXPECT_NE(out.find("SM2验签失败!\n\n"), std::string::npos);
}

TEST_F(Harness, Sm2EncryptionFileDecryptsBack) {
  ASSERT_EQ(run(5, 128), 0);
  EXPECT_EQ(fileMode(file("SM2_加密.txt")), 0600u);
  const std::string text = read("SM2_加密.txt");
  Vectors v = parse(text);
  EXPECT_EQ(v.labels, (std::vector<std::string>{"公钥", "私钥", "明文长度", "密文", "明文"}));
  // C1 without its 0x04, C3, C2.
  EXPECT_EQ(v.bytes("密文").size(), 64u + 32u + 128u);
  rename("SM2_加密.txt", "SM2_解密.txt");
  std::string out;
  ASSERT_EQ(run(6, 0, &out), 0);
  EXPECT_NE(out.find("解密结果="), std::string::npos);
  EXPECT_NE(out.find("SM2解密结果正确!\n\n"), std::string::npos);

  std::string wrong = text;
  const size_t at = wrong.rfind("明文= ") + std::string("明文= ").size();
  wrong[at] = wrong[at] == '0' ? '1' : '0';
  write("SM2_解密.txt", wrong);
  ASSERT_EQ(run(6, 0, &out), -1);
  EXPECT_NE(out.find("SM2解密结果错误!\n\n"), std::string::npos);
  // A broken ciphertext does not decrypt at all.
  std::string broken = text;
  const size_t c = broken.find("密文= ") + std::string("密文= ").size() + 140;
  broken[c] = broken[c] == '0' ? '1' : '0';
  write("SM2_解密.txt", broken);
  ASSERT_EQ(run(6, 0, &out), -1);
  EXPECT_NE(out.find("SM2解密失败!\n\n"), std::string::npos);
}

// ---- Reading supplied files -----------------------------------------------------------------

TEST_F(Harness, ReaderTakesCrLfAndBlankLinesAndRecordsLengthsOnlyForExactLabels) {
  ASSERT_EQ(run(3, 16), 0);
  std::string text = read("SM2_签名.txt");
  std::string crlf = "\r\n\r\n";
  for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  write("SM2_验签.txt", crlf + "\r\n");
  EXPECT_EQ(run(4, 0), 0);

  // Blanks before the "=" still find the ID, but its length is not recorded, so the digest is
  // made without it and the signature no longer verifies.
  std::string spaced = text;
  spaced.replace(spaced.find("签名者ID="), std::string("签名者ID=").size(), "签名者ID =");
  write("SM2_验签.txt", spaced);
  merq::rnd::SM2SignRecord r{};
  ASSERT_EQ(merq::rnd::readSM2SignFile(file("SM2_验签.txt"), &r), 0);
  EXPECT_EQ(r.userIdLen, 0u);
  EXPECT_EQ(r.userIdBytes, 32u);
  EXPECT_EQ(r.dataLen, 16u);
  EXPECT_EQ(run(4, 0), -1);
}

TEST_F(Harness, ReaderRefusesWhatDoesNotFit) {
  ASSERT_EQ(run(3, 16), 0);
  const std::string good = read("SM2_签名.txt");
  std::string out;
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"data over its 1024-byte field", good + "\n签名数据= " + std::string(2 * 1025, 'A')},
      {"declared length beyond the data given", good + "\n签名数据长度= 00000400"},
      {"length over 64 bits", good + "\n签名数据长度= 10000000000000000"},
      {"non-hex digits", good + "\n签名结果= 0G"},
      {"odd digit count", good + "\n签名结果= ABC"},
      {"a line over 8191 characters", good + "\n" + std::string(8192, 'x')},
  };
  for (const Case& c : cases) {
    write("SM2_验签.txt", c.text);
    ASSERT_EQ(run(4, 0, &out), -1) << c.what;
    EXPECT_NE(out.find("读取验签测试文件失败！\n\n"), std::string::npos) << c.what;
  }
  // A line of 8191 characters is fine, and one without "=" is skipped.
  write("SM2_验签.txt", std::string(8191, 'x') + "\n" + good);
  EXPECT_EQ(run(4, 0), 0);

  std::remove(file("SM2_解密.txt").c_str());
  ASSERT_EQ(run(6, 0, &out), -1);
  EXPECT_NE(out.find("打开文件" + file("SM2_解密.txt") + "失败!\n"), std::string::npos);
  EXPECT_NE(out.find("读取解密测试文件失败！\n\n"), std::string::npos);
}

TEST(HarnessHelpers, HexAttributeAndBlankHelpers) {
  unsigned char out[3];
  EXPECT_EQ(merq::rnd::HexStrToByte("0aFf7C", out, 6), 0);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0x7C);
  EXPECT_EQ(merq::rnd::HexStrToByte("0x", out, 2), -1);
  const char* names[] = {"明文长度", "明文", "密文"};
  EXPECT_EQ(merq::rnd::findAttribute(names, "明文长度 ", 3), 0);
  EXPECT_EQ(merq::rnd::findAttribute(names, " 明文", 3), 1);
  EXPECT_EQ(merq::rnd::findAttribute(names, "IV", 3), -1);
  EXPECT_EQ(merq::rnd::deleteBlank(" AB CD  "), "ABCD");
  uint64_t flags[16];
  for (auto& f : flags) f = 1;
  flags[1] = 0;  // not one of 3, 4, 7, 8, 9
  EXPECT_EQ(merq::rnd::isEqualToOne(flags), 0);
  flags[8] = 0;
  EXPECT_EQ(merq::rnd::isEqualToOne(flags), -1);
}

// ---- Operations and arguments ---------------------------------------------------------------

TEST_F(Harness, OperationNumbersLengthsAndDirectories) {
  std::string out;
  for (int32_t op : {0, 11, -1}) {
    EXPECT_EQ(run(op, 16, &out), -1);
    EXPECT_NE(out.find("不支持的操作!\n"), std::string::npos);
  }
  EXPECT_EQ(run(2, 48, &out), -1);
  EXPECT_NE(out.find("\ninput length must be 16/32/64/128/256/512\n\n"), std::string::npos);
  EXPECT_EQ(run(3, 48, &out), -1);
  EXPECT_NE(out.find("\ninput length must be 16/32/64/128/256/512\n\n"), std::string::npos);
  for (int32_t op : {5, 7, 9}) {
    EXPECT_EQ(run(op, 48, &out), -1);
    EXPECT_NE(out.find("\n输入长度有误！\n\n"), std::string::npos);
  }
  // Nothing is written by an operation that fails before its writing step.
  EXPECT_TRUE(read("SM3_48.txt").empty());
  EXPECT_EQ(::access(file("SM2_加密.txt").c_str(), F_OK), -1);
  // Unknown SM4 modes are refused by the operations themselves.
  testing::internal::CaptureStdout();
  EXPECT_EQ(merq::rnd::Test_SM4_Encrypt(3, 16), -1);
  EXPECT_EQ(merq::rnd::Test_SM4_Decrypt(0), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("\n输入模式有误！\n\n"), std::string::npos);

  // A directory path of any sensible length is taken whole; an absurd one is refused.
  const std::string longDir = tmp_.path() + "/" + std::string(200, 'd') + "/";
  ASSERT_TRUE(mvs::platform::makeDirs(longDir));
  testing::internal::CaptureStdout();
  EXPECT_EQ(MERQ_CM_Function_Test(2, 16, longDir.c_str()), 0);
  EXPECT_EQ(MERQ_CM_Function_Test(2, 16, std::string(5000, 'x').c_str()), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(mvs::test::readFile(longDir + "SM3_16.txt").empty());

  // No directory: the data root's conformance folder.
  testing::internal::CaptureStdout();
  EXPECT_EQ(MERQ_CM_Function_Test(2, 16, nullptr), 0);
  out = testing::internal::GetCapturedStdout();
  const std::string root = mvs::platform::dataRoot() + "/conformance/";
  EXPECT_NE(out.find("g_path=" + root + "\n"), std::string::npos);
  EXPECT_FALSE(mvs::test::readFile(root + "SM3_16.txt").empty());
}

TEST_F(Harness, ModuleFailuresPrintTheirLineAndWriteNothing) {
  // Vector files to check, made while the module runs; then the module is shut so that each
  // operation meets a failing module call.
  ASSERT_EQ(run(3, 16), 0);
  rename("SM2_签名.txt", "SM2_验签.txt");
  write("SM4_ECB_解密.txt", "密钥= 00112233445566778899AABBCCDDEEFF\n密文长度= 00000010\n"
                            "密文= 00112233445566778899AABBCCDDEEFF\n明文= 00112233445566778899AABBCCDDEEFF");
  ASSERT_EQ(MERQ_CM_Finalize(), 0u);
  struct Case {
    int32_t op;
    const char* line;
    const char* file;  // what the operation would have written
  };
  for (const Case& c : {Case{2, "generate random error\n\n", "SM3_16.txt"},
                        Case{3, "generate random userId error\n\n", "SM2_签名.txt"},
                        Case{4, "初始化失败！\n\n", nullptr},
                        Case{5, "产生随机数错误！\n\n", "SM2_加密.txt"},
                        Case{7, "产生随机数错误！\n\n", "SM4_ECB_encode.txt"},
                        Case{8, "设置密钥失败！\n\n", nullptr},
                        Case{9, "产生随机数错误！\n\n", "SM4_CBC_encode.txt"}}) {
    std::string out;
    EXPECT_EQ(run(c.op, 16, &out), -1) << c.op;
    EXPECT_NE(out.find(c.line), std::string::npos) << c.op << ":\n" << out;
    if (c.file != nullptr) {
      EXPECT_EQ(::access(file(c.file).c_str(), F_OK), -1) << c.op;
    }
  }
  ASSERT_TRUE(merq::rnd::setGPath(dir_.c_str()));
  testing::internal::CaptureStdout();
  EXPECT_EQ(merq::rnd::generateRand(1), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("generate random perStr error\n\n"), std::string::npos);
  EXPECT_EQ(::access(file("random_0000.bin").c_str(), F_OK), -1);

  // The timings stop at their set-up and leave the rate alone.
  for (int32_t op = 12; op <= 18; ++op) {
    float rate = 7.0f;
    testing::internal::CaptureStdout();
    EXPECT_EQ(MERQ_CM_Performance_Test(op, 1, &rate), -1) << op;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "产生随机数错误！\n\n") << op;
    EXPECT_EQ(rate, 7.0f) << op;
  }
  ASSERT_EQ(MERQ_CM_Initialize(), 0u);
}

// ---- Sample files ---------------------------------------------------------------------------

TEST_F(Harness, SampleFilesAreWrittenAsDrawnAndTestedBack) {
  ASSERT_TRUE(merq::rnd::setGPath(dir_.c_str()));
  testing::internal::CaptureStdout();
  ASSERT_EQ(merq::rnd::generateRand(3), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("******\nentropyCLen=32\n"), std::string::npos);
  EXPECT_NE(out.find("entropySLen=32\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(out, std::regex("\ngenerate 3 random files need [0-9]+\\.[0-9]{5}  second\nresult:\n"
                                                "([0-9]+ ){15}\nsamples failing tests 3, 4, 7, 8 or 9: [0-3]\n")));
  for (const char* name : {"random_0000.bin", "random_0001.bin", "random_0002.bin"})
    EXPECT_EQ(read(name).size(), 131072u) << name;
  EXPECT_NE(read("random_0000.bin"), read("random_0001.bin"));

  testing::internal::CaptureStdout();
  ASSERT_EQ(merq::rnd::testRandomFiles(3), 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_search(out, std::regex("\n测试 3 个随机数文件对共使用 [0-9]+\\.[0-9]{5} 秒\n最终结果:\n([0-9]+ ){15}\n")));

  // A short file is tested at its own length; a missing one ends the run.
  write("random_0001.bin", read("random_0001.bin").substr(0, 20000));
  testing::internal::CaptureStdout();
  EXPECT_EQ(merq::rnd::testRandomFiles(3), 0);
  EXPECT_EQ(merq::rnd::testRandomFiles(4), -1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("cannot open file " + file("random_0003.bin") + "\n"), std::string::npos);
}

// The result line counts each p-value of a test on its own and shows the smallest count. The
// module's generator runs on a fixed seed, and these 60 samples fail the autocorrelation test
// on different values in different samples, so counting a sample only when all of a test's
// values pass would show fewer.
TEST_F(Harness, SampleFilePassCountsAreTheSmallestCountOfAnyPValue) {
  std::mt19937_64 entropy(7);
  merq::cm::setRandomSourcesForTest(
      [&entropy](uint8_t* out, size_t len) {
        for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(entropy() >> 56);
        return true;
      },
      [](uint8_t tv[16]) { std::fill(tv, tv + 16, uint8_t{0}); });
  constexpr int kSamples = 60;
  ASSERT_TRUE(merq::rnd::setGPath(dir_.c_str()));
  testing::internal::CaptureStdout();
  const int rv = merq::rnd::generateRand(kSamples);
  const std::string out = testing::internal::GetCapturedStdout();
  merq::cm::setRandomSourcesForTest({}, {});
  ASSERT_EQ(rv, 0);
  std::istringstream result(out.substr(out.find("result:\n") + 8));
  int printed[16] = {};
  for (int t = 1; t <= 15; ++t) result >> printed[t];

  // The files tested back one by one: passes per value and per whole test.
  int valuePasses[16][4] = {}, samplePasses[16] = {};
  for (int i = 0; i < kSamples; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "random_%04d.bin", i);
    const std::string bytes = read(name);
    uint64_t flags[16];
    ASSERT_EQ(MERQ_CM_Random_Test(merq::rnd::kSampleMask, reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size(), flags),
              0u);
    for (int t : {3, 4, 7, 8, 9}) {
      samplePasses[t] += static_cast<int>(flags[t]);
      for (int k = 0; k < merq::rnd::pValueCount(t); ++k) {
        const double p = merq::rnd::pValue[t][k];
        valuePasses[t][k] += p >= 0.01 && p <= 1.0;
      }
    }
  }
  for (int t : {3, 4, 7, 8, 9}) {
    const int* v = valuePasses[t];
    EXPECT_EQ(printed[t], *std::min_element(v, v + merq::rnd::pValueCount(t))) << t;
  }
  EXPECT_LT(samplePasses[9], printed[9]);
}

TEST_F(Harness, TestRandomReadsTheLastWorkingDirectory) {
  std::string out;
  ASSERT_EQ(run(2, 16), 0);  // sets the working directory, which holds no samples
  testing::internal::CaptureStdout();
  EXPECT_EQ(TestRandom(), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("cannot open file " + file("random_0000.bin") + "\n"),
            std::string::npos);
}

// ---- Performance ----------------------------------------------------------------------------

TEST_F(Harness, PerformanceOperationsPrintTheirFormatsAndRates) {
  struct Case {
    int32_t op;
    uint32_t count;
    const char* pattern;
  };
  const std::string secs = "[0-9]+\\.[0-9]{5}";
  const std::string rate = "[0-9]+\\.[0-9]{2}";
  const std::string kbit = "计算第 1 次用时：" + secs + "秒\n计算第 2 次用时：" + secs + "秒\n\n平均执行时间：" + secs +
                           "秒\n\n\n运算平均速率：" + rate + "Kbps\n$";
  const std::vector<Case> cases = {
      {11, 10, nullptr},
      {12, 2, nullptr},
      {13, 1, nullptr},
      {14, 1, nullptr},
      {15, 2, nullptr},
      {16, 2, nullptr},
      {17, 2, nullptr},
      {18, 2, nullptr},
  };
  for (const Case& c : cases) {
    float r = -1;
    testing::internal::CaptureStdout();
    ASSERT_EQ(MERQ_CM_Performance_Test(c.op, c.count, &r), 0) << c.op;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GT(r, 0.0f) << c.op;
    std::string want;
    switch (c.op) {
      case 11: want = "^\n生成 10 对密钥对共使用 " + secs + " 秒,运算平均效率" + rate + "对/秒\n$"; break;
      case 12:
        want = "^计算第 1 次用时：" + secs + "秒\n计算第 2 次用时：" + secs + "秒\n\n平均执行时间：" + secs +
               "秒\n\n运算平均速率：" + rate + "Kbps\n$";
        break;
      case 13:
        want = "^第 1 次执行1000次签名运算用时：" + secs + "秒\n\n平均执行时间：" + secs + "秒\n\n运算平均速率：" + rate +
               "次/秒\n$";
        break;
      case 14:
        want = "^第 1 次执行1000次验签运算用时：" + secs + "秒\n\n平均执行时间：" + secs + "秒\n\n运算平均速率：" + rate +
               "次/秒\n$";
        break;
      default: want = "^" + kbit; break;
    }
    EXPECT_TRUE(std::regex_search(out, std::regex(want))) << c.op << ":\n" << out;
  }
}

TEST_F(Harness, PerformanceRefusesZeroRoundsAndUnknownOperations) {
  float r = 7.0f;
  testing::internal::CaptureStdout();
  for (int32_t op = 11; op <= 18; ++op) EXPECT_EQ(MERQ_CM_Performance_Test(op, 0, &r), -1) << op;
  EXPECT_EQ(r, 7.0f);  // the rate is not written
  EXPECT_EQ(MERQ_CM_Performance_Test(12, 1, nullptr), -1);
  EXPECT_EQ(MERQ_CM_Performance_Test(10, 1, &r), -1);
  EXPECT_EQ(MERQ_CM_Performance_Test(19, 1, &r), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("不支持的操作!\n"), std::string::npos);
}

}  // namespace
