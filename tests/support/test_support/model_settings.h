// Settings the randomised model tests take from the environment, so that a
// failing run can be repeated or lengthened without a rebuild:
// QM_MODEL_SEED fixes the seed, QM_MODEL_OPS the number of operations.
#ifndef QMSTORE_TEST_SUPPORT_MODEL_SETTINGS_H
#define QMSTORE_TEST_SUPPORT_MODEL_SETTINGS_H

#include <cstdint>

// QM_MODEL_SEED when set, else one fixed seed per configuration name.
uint32_t ModelSeed(const char* name);
// QM_MODEL_SEED when set, else `fixed`.
uint32_t ModelSeedOr(uint32_t fixed);
// QM_MODEL_OPS when set, else the configuration's count.
int32_t ModelOperations(int32_t configured);

#endif  // QMSTORE_TEST_SUPPORT_MODEL_SETTINGS_H
