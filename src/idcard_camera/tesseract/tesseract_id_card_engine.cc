#include "idcard_camera/tesseract/tesseract_id_card_engine.h"

#include <cstdlib>
#include <regex>

#include <omp.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <tesseract/baseapi.h>

namespace mvs {
namespace {

using platform::Image;

std::mutex gFolderMutex;
std::string gFolder;

std::string tessdataFolder() {
  std::lock_guard lock(gFolderMutex);
  if (!gFolder.empty()) return gFolder;
  if (const char* env = std::getenv("TESSDATA_PREFIX"); env && *env) return env;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

// Field regions of the cut-out (794 × 504): the card fills the guide with its printed lines at
// fixed places on both sides.
struct Region {
  int x, y, w, h;
};
constexpr Region kName{136, 46, 360, 50};
constexpr Region kSex{136, 108, 100, 44};
constexpr Region kFolk{326, 108, 150, 44};
constexpr Region kBirth{136, 166, 360, 44};
constexpr Region kAddress1{136, 224, 360, 44};
constexpr Region kAddress2{136, 262, 360, 44};
constexpr Region kNumber{254, 404, 380, 50};
constexpr Region kAuthority{314, 328, 460, 44};
constexpr Region kValidity{314, 388, 460, 44};

constexpr char kDigits[] = "0123456789X";
constexpr char kPeriod[] = "0123456789.-长期";

std::string stripSpaces(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') out += c;
  return out;
}

// The last character of a citizen number is a check over the other seventeen (ISO 7064).
bool checkDigitHolds(const std::string& n) {
  if (n.size() != 18) return n.size() == 15;
  static const int weights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  int sum = 0;
  for (int i = 0; i < 17; ++i) {
    if (n[i] < '0' || n[i] > '9') return false;
    sum += (n[i] - '0') * weights[i];
  }
  return n[17] == "10X98765432"[sum % 11];
}

}  // namespace

void TesseractIdCardEngine::setTessdataFolder(const std::string& folder) {
  std::lock_guard lock(gFolderMutex);
  gFolder = folder;
}

TesseractIdCardEngine::TesseractIdCardEngine() : api_(std::make_unique<tesseract::TessBaseAPI>()) {
  ready_ = api_->Init(tessdataFolder().c_str(), "chi_sim", tesseract::OEM_LSTM_ONLY) == 0;
  if (ready_) api_->SetVariable("debug_file", "/dev/null");
}

TesseractIdCardEngine::~TesseractIdCardEngine() {
  if (api_) api_->End();
}

std::shared_ptr<YMIDCardEngine> TesseractIdCardEngine::create(long language, long) {
  if (language != 2) return nullptr;
  return std::shared_ptr<YMIDCardEngine>(new TesseractIdCardEngine());
}

bool TesseractIdCardEngine::initSuccess() {
  std::lock_guard lock(mutex_);
  return ready_;
}

bool TesseractIdCardEngine::allocBImage(const Image& image) {
  std::lock_guard lock(mutex_);
  if (image.empty()) {
    card_ = Image();
    return false;
  }
  Image up = image.upright();
  cv::Mat rgba(up.height(), up.width(), CV_8UC4, const_cast<uint8_t*>(up.rgba().data()));
  cv::Mat gray, sized;
  cv::cvtColor(rgba, gray, cv::COLOR_RGBA2GRAY);
  cv::resize(gray, sized, cv::Size(794, 504), 0, 0, cv::INTER_AREA);
  cv::Mat back;
  cv::cvtColor(sized, back, cv::COLOR_GRAY2RGBA);
  card_ = Image(back.cols, back.rows, Bytes(back.datastart, back.dataend));
  return true;
}

std::string TesseractIdCardEngine::itemValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ',')
      out += "，";
    else if (c == ':')
      out += "：";
    else if (c != '"')
      out += c;
  }
  return out;
}

std::map<int, std::string> TesseractIdCardEngine::doBCRJSON() {
  std::lock_guard lock(mutex_);
  if (!ready_ || card_.empty()) return {};
  // The recogniser asks for a fixed team of OpenMP threads per line; on a busy machine their
  // spin-waits make a reading take minutes. Let the runtime size the team to the idle cores.
  omp_set_dynamic(1);
  cv::Mat rgba(card_.height(), card_.width(), CV_8UC4, const_cast<uint8_t*>(card_.rgba().data()));
  cv::Mat gray;
  cv::cvtColor(rgba, gray, cv::COLOR_RGBA2GRAY);

  // Chinese glyphs read best in black and white; digits keep their grey edges, which tell a
  // 1 from a stroke of its neighbour.
  enum Ink { Grey, Binary };
  auto read = [&](const Region& r, const char* whitelist, tesseract::PageSegMode mode, Ink ink) {
    cv::Mat field = gray(cv::Rect(r.x, r.y, r.w, r.h) & cv::Rect(0, 0, gray.cols, gray.rows)).clone();
    if (ink == Binary) cv::threshold(field, field, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    cv::copyMakeBorder(field, field, 8, 8, 8, 8, cv::BORDER_REPLICATE);
    api_->SetPageSegMode(mode);
    api_->SetVariable("tessedit_char_whitelist", whitelist);
    api_->SetImage(field.data, field.cols, field.rows, 1, int(field.step));
    api_->SetSourceResolution(300);
    std::unique_ptr<char[]> text(api_->GetUTF8Text());
    return stripSpaces(text ? text.get() : "");
  };
  auto line = [&](const Region& r, const char* whitelist = "") {
    return read(r, whitelist, tesseract::PSM_SINGLE_LINE, Binary);
  };
  auto word = [&](const Region& r, const char* whitelist = "") {
    return read(r, whitelist, tesseract::PSM_SINGLE_WORD, Binary);
  };
  auto item = [](const char* key, const std::string& value) {
    return std::string(key) + ":\"" + itemValue(value) + "\"";
  };

  // The sides are told apart by the validity period, which only the emblem side prints where
  // the portrait side has the number.
  std::string validity = read(kValidity, kPeriod, tesseract::PSM_SINGLE_LINE, Grey);
  static const std::regex period(R"(\d{4}\.\d{2}\.\d{2}-(\d{4}\.\d{2}\.\d{2}|长期))");
  if (std::regex_match(validity, period))
    return {{1, item("IssueAuthority", line(kAuthority)) + "," + item("ValidPeriod", validity)}};
  std::string number = read(kNumber, kDigits, tesseract::PSM_SINGLE_LINE, Grey);
  if (number.size() >= 15) {
    // A number whose check does not hold is marked, so the reading cannot pass.
    if (!checkDigitHolds(number)) number += "(wrong number)";
    std::string text = item("Name", line(kName)) + "," +
                       item("Sex", read(kSex, "男女", tesseract::PSM_SINGLE_WORD, Grey)) + "," +
                       item("Folk", word(kFolk)) + "," +
                       item("Birthday", line(kBirth, "0123456789年月日")) + "," +
                       item("Address", line(kAddress1) + line(kAddress2)) + "," +
                       item("CardNo", number);
    return {{1, text}};
  }
  return {{1, ""}};
}

}  // namespace mvs
