// Pose models, the skin table and their reference-counted manager.

#include "face_analysis/cascade_models.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "face_analysis/cascade_tables.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace mvs {

namespace {

// Reads the detector's model files into process-wide singletons and counts who is using them. The
// first lockMemory call runs initMemory, which has LU_FaceDetect fill the poses and then the skin
// table; each file goes through a size-capped read and a check before it replaces anything. Load
// failures are logged but not returned, so a finished setup does not prove that a given pose or
// the table is present. The manager's lock covers loading, freeing and counting, while the pose
// and table functions take no lock of their own.
constexpr const char* kCascadeModelsLogTag = "face_analysis";

// The file, or nullopt when it cannot be opened. Reads at most `limit` bytes, so a huge file
// is not slurped only to be refused.
std::optional<std::vector<uint8_t>> readFile(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes(limit);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(limit));
  // A file shorter than the limit sets the stream's fail bit, but gcount still gives the bytes
  // that arrived, so the buffer is cut to those.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

std::string bundlePath(const std::string& basePath, const char* fileName) {
  return basePath + "/lumiobeauty.bundle/" + fileName;
}

// Only this file gets the writable reference; other code sees the table as const through
// m_SkinLookupTable_table.
std::vector<uint8_t>& skinTable() {
  static std::vector<uint8_t> table;
  return table;
}

}  // namespace

bool CascadePose::loadBytes(std::span<const uint8_t> bytes, std::string* why) {
  auto fail = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  const size_t n = static_cast<size_t>(classifierCount());
  if (n == 0) return fail("no stage table");
  // Each classifier takes 5 one-byte fields and 3 four-byte floats, stored as whole arrays one
  // after another. With n = 2 the file is 34 bytes: the byte arrays fill 0 to 9, and the float
  // arrays start at 10, 18 and 26.
  if (bytes.size() != 17 * n)
    return fail("size " + std::to_string(bytes.size()) + ", expected " + std::to_string(17 * n));
  const uint8_t* p = bytes.data();
  auto bytesAt = [&](size_t array) {
    const int8_t* b = reinterpret_cast<const int8_t*>(p + array * n);
    return std::vector<int8_t>(b, b + n);
  };
  auto floatsAt = [&](size_t array) {
    std::vector<float> f(n);
    const uint8_t* b = p + 5 * n + array * 4 * n;
    for (size_t i = 0; i < n; ++i) {
      // Assembled byte by byte as little-endian, so the result does not depend on the host's byte
      // order or on the alignment of b, which starts at an arbitrary offset.
      uint32_t u = uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 |
                   uint32_t(b[4 * i + 3]) << 24;
      std::memcpy(&f[i], &u, 4);
    }
    return f;
  };
  std::vector<int8_t> type = bytesAt(0), x = bytesAt(1), y = bytesAt(2), w = bytesAt(3),
                      h = bytesAt(4);
  for (size_t i = 0; i < n; ++i) {
    if (!cascadeFeatureInWindow(type[i], x[i], y[i], w[i], h[i]))
      return fail("weak classifier " + std::to_string(i) + " outside the window");
  }
  // The members change only after the last check that can fail, so a refused file leaves an
  // earlier load intact.
  FeatureType = std::move(type);
  FeatureX = std::move(x);
  FeatureY = std::move(y);
  FeatureW = std::move(w);
  FeatureH = std::move(h);
  LeftVal = floatsAt(0);
  RightVal = floatsAt(1);
  NodeThresh = floatsAt(2);
  return true;
}

void CascadePose::iOS_setupData(const std::string& basePath) {
  const size_t expected = 17 * static_cast<size_t>(classifierCount());
  // The extra byte exposes oversized files: for 100 classifiers the limit is 1701, so a longer
  // file arrives as 1701 bytes and fails the size check instead of passing as a truncated 1700.
  auto bytes = readFile(bundlePath(basePath, fileName), expected + 1);
  if (!bytes) {
    // A pose this build has no stage table for ships no file: its absence is no fault.
    log(classifierCount() == 0 ? LogLevel::Debug : LogLevel::Error, kCascadeModelsLogTag,
        std::string("cannot read ") + name + ".dat");
    return;
  }
  std::string why;
  if (!loadBytes(*bytes, &why)) logWarn(kCascadeModelsLogTag, std::string("refused the ") + name + " model: " + why);
}

void CascadePose::iOS_releaseData() {
  // Swapping with an empty temporary gives the memory back, which clear() would not do, and the
  // empty FeatureType makes loaded() false.
  for (auto* v : {&FeatureType, &FeatureX, &FeatureY, &FeatureW, &FeatureH}) std::vector<int8_t>().swap(*v);
  for (auto* v : {&LeftVal, &RightVal, &NodeThresh}) std::vector<float>().swap(*v);
}

// Pasting joins the last token of the table argument, so frontal reads
// cascade_tables::frontal_LayerNum, and #cls supplies the name used in log lines. The instances
// are never deleted.
#define MVS_POSE(cls, table, file)                                                         \
  cls::cls() : CascadePose(table##LayerNum, table##LayerThresh, #cls, file) {}             \
  cls* cls::getInstance() {                                                                \
    static cls* m_pInstance = new cls();                                                   \
    return m_pInstance;                                                                    \
  }

MVS_POSE(frontal, cascade_tables::frontal_, "E55C708665AFCA9AC660C08F3AC4D64C")
MVS_POSE(lefttilt, cascade_tables::lefttilt_, "2B7E9C8511B2D15CFE6FE74C0BFE7974")
MVS_POSE(righttilt, cascade_tables::righttilt_, "39D3BCA86256F5B8C083C95B86315DBA")
MVS_POSE(halfleftprofile, cascade_tables::halfleftprofile_, "71E804979E93D792A45B75AC1B266187")
MVS_POSE(halfrightprofile, cascade_tables::halfrightprofile_, "135507D02B7A03C7D8E1A0006C6EAE07")
#undef MVS_POSE

CascadePose* cascadePose(int index) {
  // The setup and release loops dereference the result unchecked, so every index below
  // kCascadePoseCount needs a case here.
  switch (index) {
    case 0: return frontal::getInstance();
    case 1: return lefttilt::getInstance();
    case 2: return righttilt::getInstance();
    case 3: return halfleftprofile::getInstance();
    case 4: return halfrightprofile::getInstance();
    default: return nullptr;
  }
}

const std::vector<uint8_t>& m_SkinLookupTable_table() { return skinTable(); }

void initSkinLookupTable(const std::string& basePath) {
  // A loaded table is kept, whereas poses are read again on every setup. A failed load leaves the
  // table empty, so the next call tries again.
  if (!skinTable().empty()) return;
  auto bytes = readFile(bundlePath(basePath, "2A2F20557D0BC399CDF43BD03DD96A34"), kSkinTableSize + 1);
  if (!bytes) {
    logError(kCascadeModelsLogTag, "cannot read m_SkinLookupTable_table.dat");
    return;
  }
  if (bytes->size() != kSkinTableSize) {
    logWarn(kCascadeModelsLogTag, "refused the skin table: size " + std::to_string(bytes->size()));
    return;
  }
  skinTable() = std::move(*bytes);
}

void releaseSkinLookupTable() { std::vector<uint8_t>().swap(skinTable()); }

LU_FaceDetect* LU_FaceDetect::getInstance() {
  static LU_FaceDetect* m_pInstance = new LU_FaceDetect();
  return m_pInstance;
}

void LU_FaceDetect::iOS_setupEnivroment(const std::string& basePath) {
  for (int p = 0; p < kCascadePoseCount; ++p) cascadePose(p)->iOS_setupData(basePath);
  initSkinLookupTable(basePath);
}

void LU_FaceDetect::iOS_releaseEnviroment() {
  for (int p = 0; p < kCascadePoseCount; ++p) cascadePose(p)->iOS_releaseData();
  releaseSkinLookupTable();
}

namespace {
bool allowMultiThread = false;
}

LumioBeautyManager& LumioBeautyManager::sharedManager() {
  static LumioBeautyManager* instance = [] {
    auto* m = new LumioBeautyManager();
    m->_faceDetectRunner = LU_FaceDetect::getInstance();
    // Creates the pose objects up front; their data is read later, by initMemory.
    for (int p = 0; p < kCascadePoseCount; ++p) cascadePose(p);
    return m;
  }();
  return *instance;
}

void LumioBeautyManager::initMemory() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Threads that arrive during a load wait on the lock and then return here.
  if (state_ >= 2) return;
  state_ = 1;
  _faceDetectRunner->iOS_setupEnivroment(lumioBundleBasePath());
  state_ = 2;
}

void LumioBeautyManager::lockMemory() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // initMemory takes the same lock again, which is why it is recursive. A first user moves the
  // state from 0 to 2 and then to 3, a second to 4.
  if (state_ < 2) initMemory();
  ++state_;
}

void LumioBeautyManager::unlockMemory() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Stops at 2, so a surplus unlock is ignored and the last user leaves the models loaded for the
  // next one.
  if (state_ >= 3) --state_;
}

void LumioBeautyManager::freeMemory() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // A call while detections hold references does nothing and is not remembered, so it must be
  // repeated once they have finished.
  if (state_ != 1 && state_ != 2) return;
  state_ = 1;
  _faceDetectRunner->iOS_releaseEnviroment();
  state_ = 0;
}

void LumioBeautyManager::setMultiThreadEnabled(bool enabled) { allowMultiThread = enabled; }

// Reads without the lock, so it can return 1 while another thread is loading or freeing.
int64_t LumioBeautyManager::state() const { return state_.load(); }

void LumioBeautyManager::setState(int64_t s) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Changes the number alone and loads or frees nothing; after a jump from 0 to 2, initMemory
  // would skip the load.
  state_ = s;
}

// Each call needs one matching removeLock, or the count stays above 2 and freeMemory keeps
// declining.
void addLock() { LumioBeautyManager::sharedManager().lockMemory(); }
void removeLock() { LumioBeautyManager::sharedManager().unlockMemory(); }

std::string lumioBundleBasePath() { return platform::resourceRoot(); }

}  // namespace mvs
