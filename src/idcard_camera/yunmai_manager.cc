/*
 * Runs a card image through the engine and turns the engine's text into a record. checkIDCardWith
 * takes the current engine, turns the image, picks the text under key 1 and passes it to
 * handlerInfo, which splits it into items and judges which side was read. One mutex covers the
 * shared manager and the factory, while each manager guards its engine pointer with its own.
 */
#include "idcard_camera/yunmai_manager.h"

#include <utility>
#include <vector>

namespace mvs {
namespace {

using platform::Image;
using platform::ImageOrientation;

std::mutex gSharedMutex;
std::unique_ptr<YunMaiManager> gShared;
YMIDCardEngineFactory gFactory = &YMIDCardPlaceholderEngine::create;

// Empty pieces are kept, so the result has at least one part: "a,,b" gives three and an empty
// string gives one empty part.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Length as the platform's strings count it: UTF-16 code units.
size_t utf16Length(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // A lead byte from 0xF0 up starts a four-byte sequence, a code point that UTF-16 stores as a
    // surrogate pair.
    n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

// "yyyy.MM.dd", all digits, naming a day that exists.
bool isCalendarDate(const std::string& s) {
  if (s.size() != 10 || s[4] != '.' || s[7] != '.') return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  // The digit check above keeps stoi from throwing here.
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // "2024.02.29" passes and "2023.02.29" does not; 2000 is a leap year by the 400 rule, 1900 is
  // not.
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

}  // namespace

YunMaiManager::YunMaiManager(std::shared_ptr<YMIDCardEngine> engine) : engine_(std::move(engine)) {}

YunMaiManager& YunMaiManager::shareInstance() {
  std::lock_guard lock(gSharedMutex);
  // The factory runs with gSharedMutex held, so it must not call shareInstance or
  // setEngineFactory, which would lock the same mutex again. A null engine still makes a manager,
  // whose readings then come out empty.
  if (!gShared) gShared.reset(new YunMaiManager(gFactory ? gFactory(2, 1) : nullptr));
  return *gShared;
}

void YunMaiManager::setEngineFactory(YMIDCardEngineFactory factory) {
  std::lock_guard lock(gSharedMutex);
  gFactory = std::move(factory);
}

void YunMaiManager::resetSharedInstanceForTesting() {
  std::lock_guard lock(gSharedMutex);
  gShared.reset();
}

// The caller gets its own reference, so a reading in progress keeps its engine alive when another
// thread sets a new one.
std::shared_ptr<YMIDCardEngine> YunMaiManager::ymIDCardEngine() const {
  std::lock_guard lock(mutex_);
  return engine_;
}

void YunMaiManager::setYmIDCardEngine(std::shared_ptr<YMIDCardEngine> engine) {
  std::lock_guard lock(mutex_);
  engine_ = std::move(engine);
}

Image YunMaiManager::imageForEngine(const Image& image) {
  switch (image.orientation()) {
    case ImageOrientation::Up:
      if (image.width() < image.height())
        return image.withScale(1).withOrientation(ImageOrientation::Left);
      // A square image that is already Up goes out untouched, its scale included.
      if (image.width() > image.height()) return image.withScale(1);
      return image;
    case ImageOrientation::Left:
    case ImageOrientation::Right:
      return image.withScale(1).withOrientation(ImageOrientation::Up);
    case ImageOrientation::Down:
      return image.withScale(1);
    default:
      return image;  // mirrored
  }
}

IDinfo YunMaiManager::checkIDCardWith(const Image& image) {
  std::map<int, std::string> result;
  if (auto engine = ymIDCardEngine(); engine && engine->initSuccess()) {
    engine->allocBImage(imageForEngine(image));
    result = engine->doBCRJSON();
  }
  // A missing engine, one that is not ready and a result without key 1 all end as empty text,
  // which parses to a record with success false and type 0.
  auto it = result.find(1);
  return handlerInfo(it == result.end() ? std::string() : it->second);
}

std::string YunMaiManager::getVauleInKeyStr(const std::string& value) {
  auto parts = split(value, '"');
  // Two quotes make three parts, the middle one being the value; a single quote makes two parts
  // and so yields an empty string.
  return parts.size() < 3 ? std::string() : parts[1];
}

IDinfo YunMaiManager::handlerInfo(const std::string& text) {
  IDinfo info = IDinfo::EmptyInfo();
  static const std::pair<const char*, std::string IDinfo::*> kFields[] = {
      {"Name", &IDinfo::name},       {"CardNo", &IDinfo::cardNo},
      {"Sex", &IDinfo::sex},         {"Birthday", &IDinfo::birthday},
      {"Address", &IDinfo::address}, {"Folk", &IDinfo::folk},
      {"IssueAuthority", &IDinfo::issue}, {"ValidPeriod", &IDinfo::valid},
  };
  for (const std::string& item : split(text, ',')) {
    // A value must not hold "," or ":" itself: Name:"A:B" leaves only the piece "A with one quote,
    // and the name comes out empty.
    auto parts = split(item, ':');
    if (parts.size() < 2) continue;
    const std::string& key = parts[0];
    std::string value;
    for (char c : parts[1])
      if (c != ' ' && c != '\n' && c != '\r') value += c;
    for (const auto& [name, field] : kFields) {
      // The name may stand anywhere in the key, and the first row of the table that matches wins.
      // A later item for the same field overwrites the earlier one.
      if (key.find(name) != std::string::npos) {
        info.*field = getVauleInKeyStr(value);
        break;
      }
    }
  }

  // With a name and a number present the emblem side is not tried, even if the number is then
  // refused; the texts read stay in the record with success false.
  if (!info.name.empty() && !info.cardNo.empty()) {
    size_t n = utf16Length(info.cardNo);
    // The engine's flag reaches us with its space already removed by the parse above.
    bool flagged = info.cardNo.find("(wrong number)") != std::string::npos ||
                   info.cardNo.find("(wrongnumber)") != std::string::npos;
    if (!flagged && (n == 15 || n == 18)) {
      info.success = true;
      info.type = 1;
    }
  } else if (!info.valid.empty() && !info.issue.empty()) {
    // Only the start date is checked: "2010.05.01-2020.05.01" gives "2010.05.01". Without a "-"
    // the whole text is taken and has to be a date.
    std::string start = info.valid.substr(0, info.valid.find('-'));
    if (utf16Length(start) == 10 && isCalendarDate(start)) {
      info.success = true;
      info.type = 2;
    }
  }
  return info;
}

}  // namespace mvs
