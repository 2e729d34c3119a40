// Field values: reading a field's buffer, setting it from a text or a block
// (growing text buffers to fit), and keeping the key list pointed at the
// current buffers after any of them was replaced.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "storage/error_registers.h"
#include "table/db_table.h"

bool DbTable::CheckField(int32_t field) {
  if (!CheckOpen()) return false;
  if (field < 0 || field >= fieldCount) {
    SetError(kDbErrFieldRange);
    return false;
  }
  return true;
}

void* DbTable::GetField(int32_t field) {
  if (!CheckField(field)) return nullptr;
  return buffers[field];
}

int32_t DbTable::SetField(int32_t field, const void* source) {
  if (!CheckField(field)) return kFail;
  const uint8_t type = fieldTypes[field];
  if (type != kFieldText && type != kFieldTextCase && type != kFieldBlob) {
    SetError(kDbErrFieldType);
    return kFail;
  }
  if (source == nullptr) {
    SetError(kDbErrMissingArgument);
    return kFail;
  }

  if (type == kFieldBlob) {
    // Exactly the declared length, zero bytes included.
    std::memmove(buffers[field], source, static_cast<size_t>(bufferSizes[field]));
    return kOk;
  }

  const size_t length = std::strlen(static_cast<const char*>(source)) + 1;
  if (length > static_cast<size_t>(INT32_MAX)) {
    // Buffer sizes are 32-bit.
    SetError(kDbErrNoMemory);
    return kFail;
  }
  if (length > static_cast<size_t>(bufferSizes[field])) {
    // A new buffer of exactly the text's size; the source is copied before
    // the old buffer goes, so it may lie inside it. Buffers never shrink.
    void* grown = std::malloc(length);
    if (grown == nullptr) {
      SetError(kDbErrNoMemory);
      return kFail;
    }
    std::memcpy(grown, source, length);
    void* old = buffers[field];
    FixKeyBuffers(old, grown);
    buffers[field] = grown;
    bufferSizes[field] = static_cast<int32_t>(length);
    std::free(old);
    return kOk;
  }
  std::memmove(buffers[field], source, length);
  return kOk;
}

void DbTable::FixKeyBuffers(void* oldBuffer, void* newBuffer) {
  for (int32_t k = 0; k < keyFieldCount; ++k) {
    if (keyBuffers[k] == oldBuffer) keyBuffers[k] = newBuffer;
  }
}

void DbTable::BindKeyBuffers() {
  if (index == nullptr || keyBuffers == nullptr) return;
  // The engine's queries clear its last error; the caller's view of it stays.
  ErrorKeeper keep;
  for (int32_t k = 0; k < keyFieldCount; ++k) {
    const int32_t field = TblIndexField(table, index, k);
    // A field the engine cannot name ends the key rather than dangle.
    keyBuffers[k] = (field >= 0 && field < fieldCount) ? buffers[field] : nullptr;
  }
}
