// ufa_pack: makes the face engine's model files from a network definition text and its
// parameters (little-endian float32 in the engine's parameter layout).
//
//   ufa_pack weights    --key HEX --definition TEXT --params F32 [--codebook] --out FILE
//   ufa_pack definition --key HEX --definition TEXT --out FILE
//   ufa_pack source     --key HEX --out FILE.cc --model ID:NAME:TEXT:raw|codebook ...
//   ufa_pack payload    --definition TEXT [--codebook]

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "face_analysis/models/ufa_pack.h"
#include "tools/common/arguments.h"
#include "tools/common/output_file.h"

namespace {

using mvs::ufapack::Bytes;
using mvs::ufapack::ConvEncoding;

// Returns false only when the file cannot be opened; an empty file succeeds with empty contents.
// Binary mode keeps the parameter bytes unchanged.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

const char* const kUsage =
    "usage: ufa_pack weights    --key HEX --definition TEXT --params F32 [--codebook] --out FILE\n"
    "       ufa_pack definition --key HEX --definition TEXT --out FILE\n"
    "       ufa_pack source     --key HEX --out FILE.cc --model ID:NAME:TEXT:raw|codebook ...\n"
    "       ufa_pack payload    --definition TEXT [--codebook]\n";

// Returns the exit status, so callers can report and leave in one statement.
int fail(const std::string& why) {
  std::cerr << "ufa_pack: " << why << "\n";
  return 1;
}

// Writes the file and says so; the exit status.
int writeFile(const std::string& path, const void* data, size_t n) {
  // The view carries its length, so zero bytes inside enciphered data do not cut the output short.
  if (const std::string why = mvs::tools::writeWhole(path, std::string_view(static_cast<const char*>(data), n));
      !why.empty())
    return fail("cannot write " + path + ": " + why);
  std::printf("ufa_pack: %s written (%zu bytes)\n", path.c_str(), n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && mvs::tools::isHelp(argv[1])) return mvs::tools::usageExit(kUsage, true);
  const std::string mode = argc > 1 ? argv[1] : "";
  // A missing mode arrives here as an empty string and is refused like an unknown one, so the code
  // below can rely on one of the four names.
  if (mode != "weights" && mode != "definition" && mode != "source" && mode != "payload")
    return mvs::tools::usageExit(kUsage, false);
  std::string keyHex, definitionPath, paramsPath, outPath;
  std::vector<std::string> models;
  bool codebook = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Captures i by reference, so taking a value also moves the option loop past it. The next
    // argument is taken whatever it looks like: after --key, a following --out becomes the key
    // text. Returns false at the end of the list.
    auto value = [&](std::string& dst) {
      if (i + 1 >= argc) return false;
      dst = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--key")
      ok = value(keyHex);
    else if (a == "--definition")
      ok = value(definitionPath);
    else if (a == "--params")
      ok = value(paramsPath);
    else if (a == "--out")
      ok = value(outPath);
    else if (a == "--codebook")
      codebook = true;
    else if (a == "--model") {
      std::string m;
      ok = value(m);
      // The entry is added even when the value is missing, but the check at the end of the loop
      // body then leaves before the list is used.
      models.push_back(m);
    } else if (mvs::tools::isHelp(argv[i])) {
      return mvs::tools::usageExit(kUsage, true);
    } else {
      std::fprintf(stderr, "ufa_pack: unknown option %s\n", a.c_str());
      return mvs::tools::usageExit(kUsage, false);
    }
    if (!ok) return fail("missing value after " + a);
  }
  // Applies to the weights and payload modes; in source mode each --model names its own encoding.
  const ConvEncoding encoding = codebook ? ConvEncoding::kCodebook : ConvEncoding::kRaw;
  unsigned char key[16];
  // In payload mode the key stays unset, so that branch must not use it.
  if (mode != "payload" && !mvs::ufapack::parseKey(keyHex, key)) return fail("--key needs 32 hex digits");
  std::string error, definition;
  if (mode != "payload" && outPath.empty()) return fail("--out is missing");
  // Checked before any input is read or built, so a bad output path is reported early. Writing can
  // still fail later, and writeFile reports that.
  if (mode != "payload") {
    if (const std::string why = mvs::tools::cannotWrite(outPath); !why.empty())
      return fail("cannot write " + outPath + ": " + why);
  }
  // Source mode takes its definition texts from the --model entries instead.
  if (mode != "source" && !readFile(definitionPath, definition)) return fail("cannot read " + definitionPath);

  if (mode == "payload") {
    const int64_t n = mvs::ufapack::payloadBytes(definition, encoding, error);
    // A negative count signals an error. A valid one is printed as a bare number, without the
    // program's name.
    if (n < 0) return fail(error);
    std::cout << n << "\n";
    return 0;
  }
  if (mode == "definition") {
    const Bytes enc = mvs::ufapack::encipherDefinition(definition, key, error);
    if (enc.empty()) return fail(error);
    return writeFile(outPath, enc.data(), enc.size());
  }
  if (mode == "weights") {
    std::string raw;
    // The size must be a multiple of 4: a file of 10 bytes is refused, while an empty one passes
    // this check and yields no floats.
    if (!readFile(paramsPath, raw) || raw.size() % 4 != 0) return fail("cannot read whole floats from " + paramsPath);
    std::vector<float> params(raw.size() / 4);
    // Copies the bytes as they stand, so the values are right only where the host's floats are
    // little-endian too.
    std::copy(raw.begin(), raw.end(), reinterpret_cast<char*>(params.data()));
    Bytes stream;
    if (!mvs::ufapack::buildStream(definition, params, encoding, stream, error)) return fail(error);
    const Bytes file = mvs::ufapack::weightFile(stream, key);
    return writeFile(outPath, file.data(), file.size());
  }
  if (mode == "source") {
    std::vector<mvs::ufapack::SourceModel> list;
    for (const std::string& m : models) {
      std::stringstream ss(m);
      std::string id, name, path, enc;
      // The first three fields end at a colon and the last takes the rest, so a path cannot
      // contain one: 3:net:C:x.txt:raw yields the path C and the encoding x.txt:raw, which is
      // refused. Allowing only digits, at most nine, keeps std::stoi below from throwing, since
      // 999999999 fits a 32-bit int.
      if (!std::getline(ss, id, ':') || !std::getline(ss, name, ':') || !std::getline(ss, path, ':') ||
          !std::getline(ss, enc) || id.empty() || id.size() > 9 ||
          id.find_first_not_of("0123456789") != std::string::npos || (enc != "raw" && enc != "codebook"))
        return fail("--model needs ID:NAME:TEXT:raw|codebook, ID a number: " + m);
      std::string text;
      if (!readFile(path, text)) return fail("cannot read " + path);
      list.push_back({std::stoi(id), name, text, enc == "codebook" ? ConvEncoding::kCodebook : ConvEncoding::kRaw});
    }
    // An empty result means failure, with the reason in error.
    const std::string src = mvs::ufapack::definitionSource(list, key, error);
    if (src.empty()) return fail(error);
    return writeFile(outPath, src.data(), src.size());
  }
  return mvs::tools::usageExit(kUsage, false);
}
