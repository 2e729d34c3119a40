// Seed and operation count of the model tests, from the environment.
#include "test_support/model_settings.h"

#include <cstdlib>

uint32_t ModelSeedOr(uint32_t fixed) {
  if (const char* env = std::getenv("QM_MODEL_SEED")) {
    return static_cast<uint32_t>(std::strtoul(env, nullptr, 0));
  }
  return fixed;
}

uint32_t ModelSeed(const char* name) {
  uint32_t h = 2166136261u;  // FNV-1a of the name: fixed, different per configuration
  for (const char* p = name; *p != '\0'; ++p) h = (h ^ static_cast<uint8_t>(*p)) * 16777619u;
  return ModelSeedOr(h);
}

int32_t ModelOperations(int32_t configured) {
  if (const char* env = std::getenv("QM_MODEL_OPS")) {
    return static_cast<int32_t>(std::strtol(env, nullptr, 0));
  }
  return configured;
}
