// Built-in data of the landmark models: the model key, the enciphered network definitions
// (2048-byte arrays) and the model table. Generated at build time from the texts in models/.
#pragma once

#include <cstdint>

namespace mvs::UFA {

struct ModelEntry {
  int32_t id;
  const unsigned char* definition;
  int32_t definition_length;  // enciphered bytes of the definition array
  const char* weight_file;    // file name inside the model bundle
  int32_t payload_bytes;      // expected deciphered payload of the weight file
};

extern const unsigned char model_key[16];
extern const unsigned char config_parameter_net1[2048];
extern const unsigned char config_parameter_align[2048];
extern const unsigned char config_parameter_classify[2048];
// net1 (100), align (101), classify (102).
extern const ModelEntry models[3];

}  // namespace mvs::UFA
