// Packing of CNN models into the engine's formats: a network definition text plus its
// expanded parameter array (the engine's parameter layout) become a weight file (pad byte and
// XTEA blocks, convolutions raw or through a 256-entry codebook) and an enciphered definition.
// Shared by the ufa_pack tool, the build's generator of the built-in definitions, and tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mvs::ufapack {

enum class ConvEncoding { kRaw, kCodebook };

using Bytes = std::vector<unsigned char>;

// Parses 32 hex digits; false when malformed.
bool parseKey(const std::string& hex, unsigned char key[16]);

// Parameter floats the definition needs, or -1 (with `error`) when it does not parse.
int64_t parameterCount(const std::string& definition, std::string& error);

// Bytes of the parameter stream for this definition and encoding, or -1.
int64_t payloadBytes(const std::string& definition, ConvEncoding encoding, std::string& error);

// The parameter stream of `params` (exactly parameterCount floats). A codebook convolution
// keeps its weights exactly when they take at most 256 values, else quantises them to 256
// evenly spaced levels.
bool buildStream(const std::string& definition, const std::vector<float>& params, ConvEncoding encoding,
                 Bytes& stream, std::string& error);

// The weight file of a stream: pad byte, then the stream padded to whole blocks, enciphered.
Bytes weightFile(const Bytes& stream, const unsigned char key[16]);

// The enciphered definition: the text ended by a space, padded with spaces to whole blocks;
// empty (with `error`) when that exceeds the 2048-byte definition array.
Bytes encipherDefinition(const std::string& text, const unsigned char key[16], std::string& error);

struct SourceModel {
  int32_t id;
  std::string name;  // weight file name and suffix of the definition array
  std::string definition;
  ConvEncoding encoding;
};

// C++ source defining the model key, one 2048-byte enciphered definition array per model and
// the model table; empty (with `error`) when a definition is unusable.
std::string definitionSource(const std::vector<SourceModel>& models, const unsigned char key[16],
                             std::string& error);

}  // namespace mvs::ufapack
