// The conformance harness: random sample files and SM3, SM2 and SM4 vector files for an outside
// conformance test, and checks of vector files supplied from outside.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "crypto_module/merq_cm.h"
#include "platform/paths.h"
#include "randomness/harness_internal.h"
#include "randomness/merq_harness.h"
#include "randomness/merq_randomness.h"
#include "randomness/randomness_internal.h"

namespace merq::rnd {

namespace {

std::string gPath;
timespec gStart{}, gEnd{};

constexpr size_t kMaxLine = 8191;

// Closes a module handle when it goes out of scope.
struct Handle {
  MERQ_CM_HANDLE h = nullptr;
  ~Handle() { MERQ_CM_CloseHandle(h); }
  uint32_t close() {
    uint32_t rv = MERQ_CM_CloseHandle(h);
    h = nullptr;
    return rv;
  }
};

// Wipes a buffer of key material when it goes out of scope.
struct Wiped {
  std::vector<unsigned char> b;
  explicit Wiped(size_t n) : b(n, 0) {}
  ~Wiped() { OPENSSL_cleanse(b.data(), b.size()); }
  unsigned char* data() { return b.data(); }
};

// A buffer the module allocated, released (and wiped) with free().
struct ModuleBuffer {
  unsigned char* p = nullptr;
  uint64_t len = 0;
  ~ModuleBuffer() {
    if (p != nullptr) OPENSSL_cleanse(p, static_cast<size_t>(len));
    std::free(p);
  }
};

bool acceptedLength(uint32_t len) {
  return len == 16 || len == 32 || len == 64 || len == 128 || len == 256 || len == 512;
}

std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string lengthText(uint64_t len) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(len));
  return buf;
}

void printBytes(const char* label, const unsigned char* p, size_t n) {
  std::printf("%s", label);
  for (size_t i = 0; i < n; ++i) std::printf("%02x ", p[i]);
  std::printf("\n");
}

// The lines of a vector file, separated by "\n" with none after the last; wiped when done,
// since some carry keys.
class VectorText {
 public:
  ~VectorText() { OPENSSL_cleanse(text_.data(), text_.size()); }
  void line(const char* label, const std::string& value) {
    if (!text_.empty()) text_ += "\n";
    text_ += label;
    text_ += value;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Writes a whole file; files holding keys get mode 0600 even when they existed before.
bool writeWholeFile(const std::string& path, const void* data, size_t len, bool secret) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) {
    std::printf("cannot create file %s\n", path.c_str());
    return false;
  }
  bool ok = !secret || ::fchmod(fd, 0600) == 0;
  const char* p = static_cast<const char*>(data);
  while (ok && len > 0) {
    ssize_t w = ::write(fd, p, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    p += w;
    len -= static_cast<size_t>(w);
  }
  ok = (::close(fd) == 0) && ok;
  if (!ok) std::printf("cannot create file %s\n", path.c_str());
  return ok;
}

bool writeVectorFile(const std::string& name, const VectorText& v, bool secret) {
  const std::string path = g_path() + name;
  return writeWholeFile(path, v.text().data(), v.text().size(), secret);
}

// ---- Vector file reading --------------------------------------------------------------------

struct Attribute {
  const char* name;
  bool number;
  unsigned char* field;  // bytes: the field and its capacity
  size_t capacity;
  size_t* bytes;         // bytes: how many the file gave
  uint64_t* value;       // number: the value; bytes: the recorded length (or null)
};

bool parseNumber(const std::string& value, uint64_t* out) {
  size_t i = 0;
  while (i < value.size() && value[i] == ' ') ++i;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < value.size(); ++i) {
    char c = value[i];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) break;
    if (++digits > 16) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  for (; i < value.size(); ++i)
    if (value[i] != ' ') return false;
  if (digits == 0) return false;
  *out = v;
  return true;
}

int readVectorFile(const std::string& path, const Attribute* attrs, int count) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::printf("打开文件%s失败!\n", path.c_str());
    return -1;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> hold(f, std::fclose);
  std::vector<const char*> names;
  for (int i = 0; i < count; ++i) names.push_back(attrs[i].name);
  std::string line;
  for (;;) {
    int c;
    do c = std::getc(f);
    while (c == '\r' || c == '\n' || c == ' ');
    if (c == EOF) break;
    line.clear();
    while (c != EOF && c != '\r' && c != '\n') {
      if (line.size() >= kMaxLine) return -1;
      line.push_back(static_cast<char>(c));
      c = std::getc(f);
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string label = line.substr(0, eq);
    const int idx = findAttribute(names.data(), label.c_str(), count);
    if (idx < 0) continue;
    const Attribute& a = attrs[idx];
    const std::string value = line.substr(eq + 1);
    if (a.number) {
      if (!parseNumber(value, a.value)) return -1;
      continue;
    }
    const std::string digits = deleteBlank(value);
    if (digits.size() % 2 != 0 || digits.size() / 2 > a.capacity) return -1;
    if (HexStrToByte(digits.c_str(), a.field, digits.size()) != 0) return -1;
    *a.bytes = digits.size() / 2;
    if (a.value != nullptr && label == a.name) *a.value = (digits.size() + 1) / 2;
  }
  return std::ferror(f) ? -1 : 0;
}

}  // namespace

// ---- Shared helpers -------------------------------------------------------------------------

const std::string& g_path() {
  if (gPath.empty()) setGPath(nullptr);
  return gPath;
}

bool setGPath(const char* dir) {
  if (dir == nullptr) {
    const std::string d = mvs::platform::dataRoot() + "/conformance";
    mvs::platform::makeDirs(d);
    gPath = d + "/";
    return true;
  }
  if (std::strlen(dir) > kMaxPathLength) return false;
  gPath = dir;
  return true;
}

void tstart() { clock_gettime(CLOCK_MONOTONIC, &gStart); }
void tend() { clock_gettime(CLOCK_MONOTONIC, &gEnd); }
double tval() {
  return static_cast<double>(gEnd.tv_sec - gStart.tv_sec) + static_cast<double>(gEnd.tv_nsec - gStart.tv_nsec) / 1e9;
}

int HexStrToByte(const char* text, unsigned char* out, size_t digits) {
  if (digits % 2 != 0) return -1;
  auto nib = [](char c) {
    return (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
  };
  for (size_t i = 0; i < digits; i += 2) {
    int hi = nib(text[i]), lo = nib(text[i + 1]);
    if (hi < 0 || lo < 0) return -1;
    out[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return 0;
}

int findAttribute(const char* const* names, const char* label, int count) {
  for (int i = 0; i < count; ++i)
    if (std::strstr(label, names[i]) != nullptr) return i;
  return -1;
}

std::string deleteBlank(const std::string& in) {
  std::string out;
  for (char c : in)
    if (c != ' ') out += c;
  return out;
}

int isEqualToOne(const uint64_t flags[16]) {
  for (int t : {3, 4, 7, 8, 9})
    if (flags[t] != 1) return -1;
  return 0;
}

int readSM2SignFile(const std::string& path, SM2SignRecord* r) {
  const Attribute attrs[] = {
      {"公钥", false, r->pubKey, sizeof r->pubKey, &r->pubKeyBytes, nullptr},
      {"私钥", false, r->priKey, sizeof r->priKey, &r->priKeyBytes, nullptr},
      {"签名者ID", false, r->userId, sizeof r->userId, &r->userIdBytes, &r->userIdLen},
      {"签名数据长度", true, nullptr, 0, nullptr, &r->dataLen},
      {"签名数据", false, r->data, sizeof r->data, &r->dataBytes, nullptr},
      {"签名结果", false, r->signature, sizeof r->signature, &r->signatureBytes, nullptr},
  };
  return readVectorFile(path, attrs, 6);
}

int readSM2EncFile(const std::string& path, SM2EncRecord* r) {
  const Attribute attrs[] = {
      {"公钥", false, r->pubKey, sizeof r->pubKey, &r->pubKeyBytes, nullptr},
      {"私钥", false, r->priKey, sizeof r->priKey, &r->priKeyBytes, nullptr},
      {"明文长度", true, nullptr, 0, nullptr, &r->plainLen},
      {"明文", false, r->plain, sizeof r->plain, &r->plainBytes, nullptr},
      {"密文", false, r->cipher, sizeof r->cipher, &r->cipherBytes, &r->cipherLen},
  };
  return readVectorFile(path, attrs, 5);
}

int readSM4EncFile(const std::string& path, SM4EncRecord* r) {
  const Attribute attrs[] = {
      {"密钥", false, r->key, sizeof r->key, &r->keyBytes, nullptr},
      {"IV", false, r->iv, sizeof r->iv, &r->ivBytes, nullptr},
      {"密文长度", true, nullptr, 0, nullptr, &r->cipherLen},
      {"密文", false, r->cipher, sizeof r->cipher, &r->cipherBytes, nullptr},
      {"明文", false, r->plain, sizeof r->plain, &r->plainBytes, &r->plainLen},
  };
  return readVectorFile(path, attrs, 5);
}

// ---- Operations -----------------------------------------------------------------------------

int Test_SM3(uint32_t len) {
  if (!acceptedLength(len)) {
    std::printf("\ninput length must be 16/32/64/128/256/512\n\n");
    return -1;
  }
  std::vector<unsigned char> msg(len);
  if (MERQ_CM_GenRandom(msg.data(), len) != 0) {
    std::printf("generate random error\n\n");
    return -1;
  }
  Handle h;
  if (MERQ_CM_DigestInit(&h.h, MERQ_CM_ALG_SM3, nullptr, 0, nullptr, 0) != 0) {
    std::printf("digset init error\n\n");
    return -1;
  }
  unsigned char digest[32];
  uint64_t digestLen = sizeof digest;
  if (MERQ_CM_Digest(h.h, msg.data(), len, digest, &digestLen) != 0) {
    std::printf("digest error\n\n");
    return -1;
  }
  h.close();
  VectorText v;
  v.line("消息长度= ", lengthText(len));
  v.line("消息= ", hex(msg.data(), len));
  v.line("杂凑值= ", hex(digest, 32));
  const std::string name = "SM3_" + std::to_string(len) + ".txt";
  std::printf("filename=%s\n", (g_path() + name).c_str());
  return writeVectorFile(name, v, false) ? 0 : -1;
}

int Test_SM2_Sign(uint32_t len) {
  if (!acceptedLength(len)) {
    std::printf("\ninput length must be 16/32/64/128/256/512\n\n");
    return -1;
  }
  Wiped pri(32);
  unsigned char pub[64] = {};
  uint64_t priLen = 0, pubLen = 0;
  if (MERQ_CM_GenSM2KeyPair(pri.data(), &priLen, pub, &pubLen) != 0) {
    std::printf("generate SM2 key pair\n\n");
    return -1;
  }
  unsigned char id[32];
  if (MERQ_CM_GenRandom(id, sizeof id) != 0) {
    std::printf("generate random userId error\n\n");
    return -1;
  }
  std::vector<unsigned char> data(len);
  if (MERQ_CM_GenRandom(data.data(), len) != 0) {
    std::printf("generate random indata error\n\n");
    return -1;
  }
  Handle h;
  if (MERQ_CM_DigestInit(&h.h, MERQ_CM_ALG_SM3, pub, 64, id, sizeof id) != 0) {
    std::printf("digest init\n\n");
    return -1;
  }
  unsigned char digest[32];
  uint64_t digestLen = sizeof digest;
  if (MERQ_CM_Digest(h.h, data.data(), len, digest, &digestLen) != 0) {
    std::printf("digest\n\n");
    return -1;
  }
  h.close();
  unsigned char sig[64] = {};
  uint64_t sigLen = 0;
  if (MERQ_CM_SM2SignData(pri.data(), 32, digest, 32, sig, &sigLen) != 0) {
    std::printf("sign\n\n");
    return -1;
  }
  VectorText v;
  v.line("公钥= ", hex(pub, 64));
  v.line("私钥= ", hex(pri.data(), 32));
  v.line("签名者ID= ", hex(id, sizeof id));
  v.line("签名数据长度= ", lengthText(len));
  v.line("签名数据= ", hex(data.data(), len));
  v.line("签名结果= ", hex(sig, 64));
  return writeVectorFile("SM2_签名.txt", v, true) ? 0 : -1;
}

int Test_SM2_Verify() {
  auto r = std::make_unique<SM2SignRecord>();
  std::memset(r.get(), 0, sizeof *r);
  struct Wipe {
    SM2SignRecord* r;
    ~Wipe() { OPENSSL_cleanse(r->priKey, sizeof r->priKey); }
  } wipe{r.get()};
  // The data length is the file's word, but never more than the data it gives.
  if (readSM2SignFile(g_path() + "SM2_验签.txt", r.get()) != 0 || r->dataLen > r->dataBytes) {
    std::printf("读取验签测试文件失败！\n\n");
    return -1;
  }
  Handle h;
  if (MERQ_CM_DigestInit(&h.h, MERQ_CM_ALG_SM3, r->pubKey, 64, r->userId, r->userIdLen) != 0) {
    std::printf("初始化失败！\n\n");
    return -1;
  }
  unsigned char digest[32];
  uint64_t digestLen = sizeof digest;
  if (MERQ_CM_Digest(h.h, r->data, r->dataLen, digest, &digestLen) != 0) {
    std::printf("计算摘要失败！\n\n");
    return -1;
  }
  h.close();
  printBytes("hash=", digest, 32);
  if (MERQ_CM_SM2Verify(r->pubKey, 64, digest, 32, r->signature, 64) == 0) {
    std::printf("SM2验签成功!\n\n");
    return 0;
  }
  std::printf("SM2验签失败!\n\n");
  return -1;
}

int Test_SM2_Encrypt(uint32_t len) {
  if (!acceptedLength(len)) {
    std::printf("\n输入长度有误！\n\n");
    return -1;
  }
  Wiped pri(32);
  unsigned char pub[64] = {};
  uint64_t priLen = 0, pubLen = 0;
  if (MERQ_CM_GenSM2KeyPair(pri.data(), &priLen, pub, &pubLen) != 0) {
    std::printf("产生SM2密钥对错误！\n\n");
    return -1;
  }
  std::vector<unsigned char> plain(len);
  if (MERQ_CM_GenRandom(plain.data(), len) != 0) {
    std::printf("产生随机数错误！\n\n");
    return -1;
  }
  VectorText v;
  v.line("公钥= ", hex(pub, 64));
  v.line("私钥= ", hex(pri.data(), 32));
  v.line("明文长度= ", lengthText(len));
  ModuleBuffer cipher;
  // The file holds at most 2048 ciphertext bytes.
  if (MERQ_CM_SM2Encrypt(pub, 64, plain.data(), len, &cipher.p, &cipher.len) != 0 || cipher.len < 2 ||
      cipher.len > 2048) {
    std::printf("加密失败！\n\n");
    return -1;
  }
  v.line("密文= ", hex(cipher.p + 1, static_cast<size_t>(cipher.len - 1)));
  v.line("明文= ", hex(plain.data(), len));
  return writeVectorFile("SM2_加密.txt", v, true) ? 0 : -1;
}

int Test_SM2_Decrypt() {
  auto r = std::make_unique<SM2EncRecord>();
  std::memset(r.get(), 0, sizeof *r);
  struct Wipe {
    SM2EncRecord* r;
    ~Wipe() { OPENSSL_cleanse(r->priKey, sizeof r->priKey); }
  } wipe{r.get()};
  if (readSM2EncFile(g_path() + "SM2_解密.txt", r.get()) != 0) {
    std::printf("读取解密测试文件失败！\n\n");
    return -1;
  }
  // The reader drops the 0x04 of C1; the ciphertext takes it back.
  std::vector<unsigned char> cipher(static_cast<size_t>(r->cipherLen) + 1);
  cipher[0] = 0x04;
  std::memcpy(cipher.data() + 1, r->cipher, static_cast<size_t>(r->cipherLen));
  ModuleBuffer plain;
  if (MERQ_CM_SM2Decrypt(r->priKey, 32, cipher.data(), cipher.size(), &plain.p, &plain.len) != 0 ||
      plain.len > 2048) {
    std::printf("SM2解密失败!\n\n");
    return -1;
  }
  printBytes("解密结果=", plain.p, static_cast<size_t>(plain.len));
  if (plain.len == r->plainLen && plain.len <= r->plainBytes &&
      std::memcmp(plain.p, r->plain, static_cast<size_t>(plain.len)) == 0) {
    std::printf("SM2解密结果正确!\n\n");
    return 0;
  }
  std::printf("SM2解密结果错误!\n\n");
  return -1;
}

int Test_SM4_Encrypt(int mode, uint32_t len) {
  std::printf("\n\nSM4加密测试：\n\n");
  if (mode != 1 && mode != 2) {
    std::printf("\n输入模式有误！\n\n");
    return -1;
  }
  if (!acceptedLength(len)) {
    std::printf("\n输入长度有误！\n\n");
    return -1;
  }
  const uint64_t alg = mode == 1 ? MERQ_CM_ALG_SM4_ECB : MERQ_CM_ALG_SM4_CBC;
  Wiped key(16);
  unsigned char iv[16];
  std::vector<unsigned char> plain(len);
  if (MERQ_CM_GenRandom(key.data(), 16) != 0 || MERQ_CM_GenRandom(iv, sizeof iv) != 0 ||
      MERQ_CM_GenRandom(plain.data(), len) != 0) {
    std::printf("产生随机数错误！\n\n");
    return -1;
  }
  VectorText v;
  v.line("密钥= ", hex(key.data(), 16));
  if (mode == 2) v.line("IV= ", hex(iv, sizeof iv));
  v.line("明文长度= ", lengthText(len));
  v.line("明文= ", hex(plain.data(), len));
  Handle h;
  if (MERQ_CM_SetSymmKey(&h.h, key.data(), 16) != 0) {
    std::printf("设置密钥失败！\n\n");
    return -1;
  }
  if (MERQ_CM_EncryptInit(h.h, alg, iv, sizeof iv) != 0) {
    std::printf("加密初始化失败！\n\n");
    return -1;
  }
  unsigned char out[2048];
  uint64_t outLen = 0;
  if (MERQ_CM_Encrypt(h.h, plain.data(), len, out, &outLen) != 0 || outLen > sizeof out) {
    std::printf("加密失败！\n\n");
    return -1;
  }
  h.close();
  v.line("密文= ", hex(out, static_cast<size_t>(outLen)));
  return writeVectorFile(mode == 1 ? "SM4_ECB_encode.txt" : "SM4_CBC_encode.txt", v, true) ? 0 : -1;
}

int Test_SM4_Decrypt(int mode) {
  if (mode != 1 && mode != 2) {
    std::printf("\n输入模式有误！\n\n");
    return -1;
  }
  const uint64_t alg = mode == 1 ? MERQ_CM_ALG_SM4_ECB : MERQ_CM_ALG_SM4_CBC;
  auto r = std::make_unique<SM4EncRecord>();
  std::memset(r.get(), 0, sizeof *r);
  struct Wipe {
    SM4EncRecord* r;
    ~Wipe() { OPENSSL_cleanse(r->key, sizeof r->key); }
  } wipe{r.get()};
  const std::string name = mode == 1 ? "SM4_ECB_解密.txt" : "SM4_CBC_解密.txt";
  // The ciphertext length is the file's word, but never more than the ciphertext it gives.
  if (readSM4EncFile(g_path() + name, r.get()) != 0 || r->cipherLen > r->cipherBytes) {
    std::printf("读取解密测试文件失败！\n\n");
    return -1;
  }
  Handle h;
  if (MERQ_CM_SetSymmKey(&h.h, r->key, 16) != 0) {
    std::printf("设置密钥失败！\n\n");
    return -1;
  }
  if (MERQ_CM_DecryptInit(h.h, alg, r->iv, 16) != 0) {
    std::printf("解密初始化失败！\n\n");
    return -1;
  }
  unsigned char out[2048];
  uint64_t outLen = 0;
  if (MERQ_CM_Decrypt(h.h, r->cipher, r->cipherLen, out, &outLen) != 0 || outLen > sizeof out) {
    std::printf("解密失败！\n\n");
    return -1;
  }
  h.close();
  printBytes("解密结果=", out, static_cast<size_t>(outLen));
  const bool same = outLen == r->plainLen && outLen <= r->plainBytes &&
                    std::memcmp(out, r->plain, static_cast<size_t>(outLen)) == 0;
  OPENSSL_cleanse(out, sizeof out);
  if (same) {
    std::printf("SM4解密结果正确!\n\n");
    return 0;
  }
  std::printf("SM4解密结果错误!\n\n");
  return -1;
}

int generateRand(int count) {
  if (count <= 0) return -1;
  // One count per p-value, each test printed as its smallest (see PassCounts).
  PassCounts passed;
  int failedSamples = 0;
  std::vector<unsigned char> sample(kSampleFileBytes);
  tstart();
  for (int i = 0; i < count; ++i) {
    std::printf("******\n");
    unsigned char pers[16], entropyC[32], entropyS[32];
    if (MERQ_CM_GenRandom(pers, sizeof pers) != 0) {
      std::printf("generate random perStr error\n\n");
      return -1;
    }
    if (MERQ_CM_GenRandom(entropyC, sizeof entropyC) != 0) {
      std::printf("generate random entropyC error\n\n");
      return -1;
    }
    std::printf("entropyCLen=%d\n", static_cast<int>(sizeof entropyC));
    printBytes("", entropyC, sizeof entropyC);
    if (MERQ_CM_GenRandom(entropyS, sizeof entropyS) != 0) {
      std::printf("generate random entropyS error\n\n");
      return -1;
    }
    std::printf("entropySLen=%d\n", static_cast<int>(sizeof entropyS));
    printBytes("", entropyS, sizeof entropyS);
    if (MERQ_CM_GenRandom_ex(pers, sizeof pers, entropyC, sizeof entropyC, entropyS, sizeof entropyS, sample.data(),
                             sample.size()) != 0) {
      std::printf("generate random error\n\n");
      return -1;
    }
    uint64_t flags[16];
    if (MERQ_CM_Random_Test(kSampleMask, sample.data(), sample.size(), flags) != 0) {
      std::printf("random test error\n\n");
      return -1;
    }
    // Every sample is kept as drawn, so the set stays an honest draw of the generator; the
    // failures are reported below instead.
    if (isEqualToOne(flags) != 0) ++failedSamples;
    passed.add();
    char name[32];
    std::snprintf(name, sizeof name, "random_%04d.bin", i);
    if (!writeWholeFile(g_path() + name, sample.data(), sample.size(), false)) return -1;
  }
  tend();
  std::printf("\ngenerate %d random files need %.5f  second\n", count, tval());
  std::printf("result:\n");
  for (int t = 1; t <= 15; ++t) std::printf("%d ", static_cast<int>(passed.smallest(t)));
  std::printf("\n");
  std::printf("samples failing tests 3, 4, 7, 8 or 9: %d\n", failedSamples);
  return 0;
}

}  // namespace merq::rnd

using namespace merq::rnd;

extern "C" int32_t MERQ_CM_Function_Test(int32_t op, uint32_t len, const char* dir) {
  if (!setGPath(dir)) {
    std::printf("directory path too long\n");
    return -1;
  }
  std::printf("g_path=%s\n", g_path().c_str());
  switch (op) {
    case 1: return generateRand(1000);
    case 2: return Test_SM3(len);
    case 3: return Test_SM2_Sign(len);
    case 4: return Test_SM2_Verify();
    case 5: return Test_SM2_Encrypt(len);
    case 6: return Test_SM2_Decrypt();
    case 7: return Test_SM4_Encrypt(1, len);
    case 8: return Test_SM4_Decrypt(1);
    case 9: return Test_SM4_Encrypt(2, len);
    case 10: return Test_SM4_Decrypt(2);
    default: std::printf("不支持的操作!\n"); return -1;
  }
}
