// The data file's header and schema: writing a new file, reading and parsing
// the field definitions into the handle, field widths and record lengths,
// slot lengths, and the schema queries.
#include <cstdlib>
#include <cstring>

#include "engine/engine_internal.h"

namespace {

// Type letters of field definitions (after the first comma, any case).
constexpr char kLetterText = 'S';
constexpr char kLetterTextCase = 'C';
constexpr char kLetterInt16 = 'I';
constexpr char kLetterUInt16 = 'U';
constexpr char kLetterInt32 = 'L';
constexpr char kLetterFloat = 'F';
constexpr char kLetterDouble = 'D';
constexpr char kLetterBlob = 'B';
constexpr char kBlobLengthMark = ':';

// Stored widths of the fixed-size types.
constexpr int32_t kWidth16 = 2;
constexpr int32_t kWidth32 = 4;
constexpr int32_t kWidth64 = 8;
// Width a text field counts towards minSlot (its zero byte).
constexpr int32_t kTextCountedWidth = 1;
// The running total of minSlot starts with the slot length's two bytes.
constexpr int32_t kMinSlotStart = kSlotLengthSize;

// The largest schema length and field count the 16-bit header fields hold.
constexpr int32_t kMaxSchemaLength = 32767;
constexpr int32_t kMaxFieldCount = 32767;

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The declared length of a B field from the text after its letter: an
// optional ":" and decimal digits; none or 0 gives 1, above 32767 gives 32767.
int32_t ParseBlobLength(const char* text) {
  if (*text == kBlobLengthMark) ++text;
  int32_t length = 0;
  while (*text >= '0' && *text <= '9') {
    if (length <= kMaxBlobLength) length = length * 10 + (*text - '0');
    ++text;
  }
  if (length == 0) return 1;
  return length > kMaxBlobLength ? kMaxBlobLength : length;
}

// Type code and counted width of one field definition; *blobLength is set for B.
uint8_t ParseFieldType(const char* spec, int32_t* countedWidth, int32_t* blobLength) {
  *blobLength = 0;
  const char* comma = std::strchr(spec, ',');
  if (comma == nullptr) {
    *countedWidth = kTextCountedWidth;
    return kFieldText;
  }
  switch (UpperAscii(comma[1])) {
    case kLetterText:
      *countedWidth = kTextCountedWidth;
      return kFieldText;
    case kLetterTextCase:
      *countedWidth = kTextCountedWidth;
      return kFieldTextCase;
    case kLetterInt16:
      *countedWidth = kWidth16;
      return kFieldInt16;
    case kLetterUInt16:
      *countedWidth = kWidth16;
      return kFieldUInt16;
    case kLetterInt32:
      *countedWidth = kWidth32;
      return kFieldInt32;
    case kLetterFloat:
      *countedWidth = kWidth32;
      return kFieldFloat;
    case kLetterDouble:
      *countedWidth = kWidth64;
      return kFieldDouble;
    case kLetterBlob:
      *blobLength = ParseBlobLength(comma + 2);
      *countedWidth = *blobLength;
      return kFieldBlob;
    default:
      // Any other letter (or none after the comma): text counting nothing.
      *countedWidth = 0;
      return kFieldText;
  }
}

// Releases the header lock when it was taken; keeps the earlier error.
void ReleaseHeaderLock(TableHandle* table, bool locked) {
  if (locked) fileOps.unlock(table->dataFile, 0, kDataHeaderSize);
}

// Fails the header read: frees what was allocated, releases the lock.
int32_t FailHeader(TableHandle* table, bool locked, int32_t code) {
  ReleaseHeaderLock(table, locked);
  FreeSchema(table);
  return TblFail(code);
}

}  // namespace

int32_t CheckDataSchema(const char* const* fieldSpecs, int32_t* schemaLength,
                        int32_t* fieldCount) {
  if (fieldSpecs == nullptr) return TblFail(kTblErrNullArgument);
  // The header fields are 16-bit: a schema they cannot describe is refused.
  int64_t length = 0;
  int32_t count = 0;
  for (const char* const* spec = fieldSpecs; *spec != nullptr; ++spec) {
    length += static_cast<int64_t>(std::strlen(*spec)) + 1;
    ++count;
    if (length > kMaxSchemaLength || count > kMaxFieldCount) {
      return TblFail(kTblErrRecordTooLong);
    }
  }
  if (schemaLength != nullptr) *schemaLength = static_cast<int32_t>(length);
  if (fieldCount != nullptr) *fieldCount = count;
  return kOk;
}

int32_t WriteDataFile(const char* path, const char* const* fieldSpecs) {
  if (path == nullptr || fieldSpecs == nullptr) return TblFail(kTblErrNullArgument);

  // Refused before any file is touched.
  int32_t schemaLength = 0;
  int32_t fieldCount = 0;
  if (CheckDataSchema(fieldSpecs, &schemaLength, &fieldCount) != kOk) return kFail;

  fileOps.remove(path);
  const FileHandle file = fileOps.create(path);
  if (file == kInvalidFileHandle) return TblFail(kTblErrDataIo);

  bool ok = true;
  uint32_t offset = kDataHeaderSize;
  for (const char* const* spec = fieldSpecs; ok && *spec != nullptr; ++spec) {
    const uint32_t size = static_cast<uint32_t>(std::strlen(*spec)) + 1;
    ok = StoreWriteAt(file, offset, size, *spec) == kOpsSuccess;
    offset += size;
  }
  uint8_t header[kDataHeaderSize];
  StoreLe16(header, schemaLength);
  StoreLe16(header + kSlotLengthSize, fieldCount);
  if (ok) ok = StoreWriteAt(file, 0, kDataHeaderSize, header) == kOpsSuccess;
  // A close that fails may have lost written bytes: the file is not kept.
  const bool closed = fileOps.close(file) != kOpsFailure;
  if (!ok || !closed) {
    fileOps.remove(path);
    return TblFail(kTblErrDataIo);
  }
  return kOk;
}

int32_t ReadDataHeader(TableHandle* table) {
  bool locked = false;
  if (table->shared != 0) {
    if (fileOps.lock(table->dataFile, 0, kDataHeaderSize, kLockAttempts, kLockDelayMs,
                     kLockTimeoutMs) != kOpsSuccess) {
      return TblFail(kTblErrLock);
    }
    locked = true;
  }

  uint8_t header[kDataHeaderSize];
  uint32_t fileSize = 0;
  if (StoreGetSize(table->dataFile, &fileSize) != kOpsSuccess) {
    return FailHeader(table, locked, kTblErrDataIo);
  }
  if (fileSize < static_cast<uint32_t>(kDataHeaderSize)) {
    return FailHeader(table, locked, kTblErrDamaged);
  }
  if (StoreReadAt(table->dataFile, 0, kDataHeaderSize, header) != kOpsSuccess) {
    return FailHeader(table, locked, kTblErrDataIo);
  }
  const int32_t schemaLength = LoadLe16(header);
  const int32_t fieldCount = LoadLe16(header + kSlotLengthSize);
  // Every string takes at least its zero byte, and the schema must lie
  // inside the file.
  if (schemaLength < 0 || fieldCount < 0 || fieldCount > schemaLength ||
      static_cast<uint32_t>(schemaLength) > fileSize - kDataHeaderSize) {
    return FailHeader(table, locked, kTblErrDamaged);
  }

  table->fieldCount = static_cast<int16_t>(fieldCount);
  table->fieldNames =
      static_cast<char**>(std::malloc(sizeof(char*) * (static_cast<size_t>(fieldCount) + 1)));
  // Exactly the schema's bytes, so that a parse running past them is caught.
  table->schema =
      static_cast<char*>(std::malloc(schemaLength > 0 ? static_cast<size_t>(schemaLength) : 1));
  table->fieldTypes = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(fieldCount) + 1));
  if (table->fieldNames == nullptr || table->schema == nullptr || table->fieldTypes == nullptr) {
    return FailHeader(table, locked, kTblErrNoMemory);
  }
  if (schemaLength > 0 &&
      StoreReadAt(table->dataFile, kDataHeaderSize, static_cast<uint32_t>(schemaLength),
                     table->schema) != kOpsSuccess) {
    return FailHeader(table, locked, kTblErrDataIo);
  }
  ReleaseHeaderLock(table, locked);
  locked = false;

  table->dataStart = schemaLength + kDataHeaderSize;
  int64_t total = kMinSlotStart;
  int32_t at = 0;
  for (int32_t field = 0; field < fieldCount; ++field) {
    // Each string must end inside the schema bytes.
    if (at >= schemaLength) return FailHeader(table, locked, kTblErrDamaged);
    const void* end = std::memchr(table->schema + at, '\0', static_cast<size_t>(schemaLength - at));
    if (end == nullptr) return FailHeader(table, locked, kTblErrDamaged);
    char* spec = table->schema + at;
    int32_t counted = 0;
    int32_t blobLength = 0;
    const uint8_t type = ParseFieldType(spec, &counted, &blobLength);
    if (type == kFieldBlob) {
      if (table->blobLengths == nullptr) {
        table->blobLengths =
            static_cast<int16_t*>(std::malloc(sizeof(int16_t) * static_cast<size_t>(fieldCount)));
        if (table->blobLengths == nullptr) return FailHeader(table, locked, kTblErrNoMemory);
        for (int32_t i = 0; i < fieldCount; ++i) table->blobLengths[i] = 1;
      }
      table->blobLengths[field] = static_cast<int16_t>(blobLength);
    }
    table->fieldTypes[field] = type;
    table->fieldNames[field] = spec;
    total += counted;
    at += static_cast<int32_t>(static_cast<const char*>(end) - spec) + 1;
  }
  table->fieldNames[fieldCount] = nullptr;
  table->minSlot = total > kMaxMinSlot ? kMaxMinSlot : static_cast<int32_t>(total);
  return kOk;
}

void FreeSchema(TableHandle* table) {
  std::free(table->fieldNames);
  std::free(table->schema);
  std::free(table->fieldTypes);
  std::free(table->blobLengths);
  table->fieldNames = nullptr;
  table->schema = nullptr;
  table->fieldTypes = nullptr;
  table->blobLengths = nullptr;
  table->fieldCount = 0;
}

int32_t BlobLength(const TableHandle* table, int32_t field) {
  return table->blobLengths != nullptr ? table->blobLengths[field] : 1;
}

int32_t FixedWidth(const TableHandle* table, int32_t field) {
  switch (table->fieldTypes[field]) {
    case kFieldInt16:
    case kFieldUInt16:
      return kWidth16;
    case kFieldInt32:
    case kFieldFloat:
      return kWidth32;
    case kFieldDouble:
      return kWidth64;
    case kFieldBlob:
      return BlobLength(table, field);
    default:
      return 0;
  }
}

int32_t FieldWidth(const TableHandle* table, int32_t field, const void* value) {
  const uint8_t type = table->fieldTypes[field];
  if (type == kFieldText || type == kFieldTextCase) {
    return static_cast<int32_t>(std::strlen(static_cast<const char*>(value))) + 1;
  }
  return FixedWidth(table, field);
}

int32_t RecordLength(const TableHandle* table, const void* const* values) {
  if (values == nullptr) return TblFail(kTblErrNullArgument);
  int64_t total = 0;
  for (int32_t field = 0; field < table->fieldCount; ++field) {
    if (values[field] == nullptr) return TblFail(kTblErrNullArgument);
    total += FieldWidth(table, field, values[field]);
    if (total > kMaxSlotLength) return TblFail(kTblErrRecordTooLong);
  }
  return static_cast<int32_t>(total);
}

int32_t ReadSlotLength(TableHandle* table, int32_t position, int32_t* length) {
  uint8_t bytes[kSlotLengthSize];
  if (position < 0 ||
      StoreReadAt(table->dataFile, static_cast<uint32_t>(position), kSlotLengthSize, bytes) !=
          kOpsSuccess) {
    return TblFail(kTblErrDataIo);
  }
  *length = LoadLe16(bytes);
  return kOk;
}

int32_t WriteSlotLength(TableHandle* table, int32_t position, int32_t length) {
  uint8_t bytes[kSlotLengthSize];
  StoreLe16(bytes, length);
  if (position < 0 ||
      StoreWriteAt(table->dataFile, static_cast<uint32_t>(position), kSlotLengthSize, bytes) !=
          kOpsSuccess) {
    return TblFail(kTblErrDataIo);
  }
  return kOk;
}

// ---------------------------------------------------------------------------
// Schema queries
// ---------------------------------------------------------------------------

char** TblFieldNames(TableHandle* table) {
  TblClearError();
  if (!TblCheckTable(table)) return nullptr;
  return table->fieldNames;
}

int32_t TblFieldCount(TableHandle* table) {
  TblClearError();
  if (!TblCheckTable(table)) return kFail;
  return table->fieldCount;
}

int32_t TblFieldType(TableHandle* table, int32_t field) {
  TblClearError();
  if (!TblCheckTable(table)) return kFail;
  if (field < 0 || field >= table->fieldCount) return TblFail(kTblErrFieldRange);
  return table->fieldTypes[field];
}

int32_t TblFieldLength(TableHandle* table, int32_t field) {
  TblClearError();
  if (!TblCheckTable(table)) return kFail;
  if (field < 0 || field >= table->fieldCount) return TblFail(kTblErrFieldRange);
  return table->fieldTypes[field] == kFieldBlob ? BlobLength(table, field) : 0;
}

const char* TblFileName(TableHandle* table) {
  TblClearError();
  if (!TblCheckTable(table)) return nullptr;
  return table->dataPath;
}
