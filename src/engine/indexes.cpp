// Indexes of a table: index names and field references, the definition
// entries in the index file, loading them at open, making and dropping
// indexes, and the operations that report them.
//
// A definition entry's key is the byte 0, the index name with its zero
// byte, then each field reference with its zero byte; its data is the
// index number.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/engine_internal.h"

namespace {

constexpr int32_t kFirstIndexNumber = 1;
// References are looked at for a ":" only within their first characters.
constexpr int32_t kReferenceNameLimit = 255;
// Decimal digits of a 32-bit number, and the text a rebuilt reference adds
// to its field name (":start,len" and its zero byte).
constexpr int32_t kNumberDigits = 11;
constexpr int32_t kReferenceExtra = 1 + kNumberDigits + 1 + kNumberDigits + 1;
constexpr uint8_t kMaxUniqueMarks = 0xFF;


// The field whose definition string equals the name (letter case aside);
// -1 when none does.
int32_t FieldByName(const TableHandle* table, const char* name) {
  for (int32_t f = 0; f < table->fieldCount; ++f) {
    if (CompareNames(table->fieldNames[f], name) == 0) return f;
  }
  return -1;
}

// Decimal digits from text[0..length) into *value (saturating); false when
// there are none or anything else is there.
bool ParseNumber(const char* text, int32_t length, int32_t* value) {
  if (length <= 0) return false;
  int64_t v = 0;
  for (int32_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    if (v > kMaxSlotLength) v = kMaxSlotLength;
  }
  *value = static_cast<int32_t>(v);
  return true;
}

// One field reference: *Field*, *Field:len* or *Field:start,len*. A name that
// is itself a field's whole name is taken whole (B fields declare their
// length after a ":"); otherwise the text after the last ":" (within the
// first 255 characters) is the part, unless its len is 0 or it has no
// digits, when the ":" stays in the name. Field number, or -1.
int32_t ParseReference(const TableHandle* table, const char* reference, IndexPart* part) {
  *part = IndexPart{0, 0};
  const int32_t whole = FieldByName(table, reference);
  if (whole >= 0) return whole;
  const int32_t length = static_cast<int32_t>(std::strlen(reference));
  const int32_t scan = length < kReferenceNameLimit ? length : kReferenceNameLimit;
  int32_t colon = -1;
  for (int32_t i = 0; i < scan; ++i) {
    if (reference[i] == ':') colon = i;
  }
  if (colon < 0) return -1;
  const char* digits = reference + colon + 1;
  const int32_t digitsLength = length - colon - 1;
  const char* comma = static_cast<const char*>(std::memchr(digits, ',', digitsLength));
  IndexPart parsed{0, 0};
  if (comma != nullptr) {
    const int32_t startLength = static_cast<int32_t>(comma - digits);
    if (!ParseNumber(digits, startLength, &parsed.start) ||
        !ParseNumber(comma + 1, digitsLength - startLength - 1, &parsed.length)) {
      return -1;
    }
  } else if (!ParseNumber(digits, digitsLength, &parsed.length)) {
    return -1;
  }
  if (parsed.length == 0) return -1;
  char name[kReferenceNameLimit + 1];
  std::memcpy(name, reference, static_cast<size_t>(colon));
  name[colon] = '\0';
  const int32_t field = FieldByName(table, name);
  if (field >= 0) *part = parsed;
  return field;
}

uint8_t CountUniqueMarks(const char* indexName) {
  uint8_t marks = 0;
  for (const char* p = indexName; p[0] != '\0'; ++p) {
    if (p[0] == ',' && (p[1] == 'U' || p[1] == 'u') && marks < kMaxUniqueMarks) ++marks;
  }
  return marks;
}

int32_t CountReferences(const char* const* references) {
  int32_t n = 0;
  while (references[n] != nullptr) ++n;
  return n;
}

// A TableIndex with its cursor (number other than 0), fields and parts, not
// yet on the table's list. Null with 5, 9 or 12 (an unknown field).
TableIndex* MakeIndex(TableHandle* table, const char* indexName, int32_t number,
                      const char* const* references) {
  auto* index = static_cast<TableIndex*>(std::calloc(1, sizeof(TableIndex)));
  if (index == nullptr) {
    TblFail(kTblErrNoMemory);
    return nullptr;
  }
  index->number = number;
  index->table = table;
  index->state = kIndexBeforeFirst;
  index->unique = CountUniqueMarks(indexName);
  index->name = CopyText(indexName);
  const int32_t count = number == 0 ? table->fieldCount : CountReferences(references);
  index->fieldCount = count;
  const size_t slots = static_cast<size_t>(count > 0 ? count : 1);
  index->fields = static_cast<int32_t*>(std::calloc(slots, sizeof(int32_t)));
  if (number != 0) index->parts = static_cast<IndexPart*>(std::calloc(slots, sizeof(IndexPart)));
  if (index->name == nullptr || index->fields == nullptr ||
      (number != 0 && index->parts == nullptr)) {
    TblFail(kTblErrNoMemory);
    FreeIndex(index);
    return nullptr;
  }
  for (int32_t k = 0; k < count; ++k) {
    if (number == 0) {
      index->fields[k] = k;
      continue;
    }
    index->fields[k] = ParseReference(table, references[k], &index->parts[k]);
    if (index->fields[k] < 0) {
      TblFail(kTblErrNoIndexFile);
      FreeIndex(index);
      return nullptr;
    }
  }
  if (number != 0) {
    index->cursor = IdxOpen(table->indexPath, CompareKeys, table->shared, table->readOnly);
    if (index->cursor == nullptr) {
      TblFail(kTblErrIndexFile);
      FreeIndex(index);
      return nullptr;
    }
  }
  return index;
}

void PushIndex(TableHandle* table, TableIndex* index) {
  ListPush(&table->indexes, index);
  ++table->indexCount;
}

// The definition entry into buffer. Length, or -1 (11).
int32_t BuildDefinition(const char* indexName, const char* const* references, uint8_t* buffer,
                        int32_t room) {
  int32_t length = 0;
  auto add = [&](const void* bytes, int32_t count) {
    if (length + count > room) return false;
    std::memcpy(buffer + length, bytes, static_cast<size_t>(count));
    length += count;
    return true;
  };
  const uint8_t zero = kDefinitionNumber;
  if (!add(&zero, 1) || !add(indexName, static_cast<int32_t>(std::strlen(indexName)) + 1)) {
    return TblFail(kTblErrTooLong);
  }
  for (int32_t k = 0; references[k] != nullptr; ++k) {
    if (!add(references[k], static_cast<int32_t>(std::strlen(references[k])) + 1)) {
      return TblFail(kTblErrTooLong);
    }
  }
  return length;
}

// One definition as read from the index file (its own copy, since cursors are
// opened while it is used): the index name and the null-ended references.
struct Definition {
  char* bytes = nullptr;
  const char** references = nullptr;
  ~Definition() {
    std::free(bytes);
    std::free(references);
  }
};

// Splits key[0..length) into a Definition. 1 / -1 (5, 12 when malformed).
int32_t ParseDefinition(const uint8_t* key, int32_t length, Definition* out) {
  const int32_t textLength = length - 1;
  if (textLength < 1 || key[textLength] != 0) return TblFail(kTblErrNoIndexFile);
  out->bytes = static_cast<char*>(std::malloc(static_cast<size_t>(textLength)));
  if (out->bytes == nullptr) return TblFail(kTblErrNoMemory);
  std::memcpy(out->bytes, key + 1, static_cast<size_t>(textLength));
  int32_t zeros = 0;
  for (int32_t i = 0; i < textLength; ++i) zeros += out->bytes[i] == '\0' ? 1 : 0;
  out->references =
      static_cast<const char**>(std::calloc(static_cast<size_t>(zeros), sizeof(char*)));
  if (out->references == nullptr) return TblFail(kTblErrNoMemory);
  int32_t n = 0;
  for (int32_t at = static_cast<int32_t>(std::strlen(out->bytes)) + 1; at < textLength;
       at += static_cast<int32_t>(std::strlen(out->bytes + at)) + 1) {
    out->references[n++] = out->bytes + at;
  }
  out->references[n] = nullptr;
  return kOk;
}

bool NumberInUse(const TableHandle* table, int32_t number) {
  for (const TableIndex* i = table->indexes; i != nullptr; i = i->next) {
    if (i->number == number) return true;
  }
  return false;
}

// Frees every index of the table (load failures).
void DropAllIndexes(TableHandle* table) {
  while (table->indexes != nullptr) {
    TableIndex* index = table->indexes;
    ListRemove(&table->indexes, index);
    FreeIndex(index);
  }
  table->indexCount = 0;
}

int32_t LoadFailure(TableHandle* table) {
  {
    ErrorKeeper keep;
    DropAllIndexes(table);
  }
  return TblFail(tblLastError);
}

// Deletes every key of the index (the entries whose first byte is its number).
int32_t DeleteIndexKeys(TableIndex* index) {
  const uint8_t number = static_cast<uint8_t>(index->number);
  int32_t data = 0;
  int32_t r = IdxFind(index->cursor, &number, 1, &data);
  while (r == kFound || r == kNotFound || r == kOk) {
    int32_t length = 0;
    if (IdxKeyLength(index->cursor, &length) != kOk) return TblFail(kTblErrIndexFile);
    if (length > tblScratchSize) return TblFail(kTblErrTooLong);
    if (IdxReadKey(index->cursor, tblScratch, length) != kOk) return TblFail(kTblErrIndexFile);
    if (length < 1 || tblScratch[0] != number) return kOk;
    if (IdxDelete(index->cursor, tblScratch, length, data) != kOk) {
      return TblFail(kTblErrIndexFile);
    }
    r = IdxCurrent(index->cursor, &data);
  }
  if (r == kFail) return TblFail(kTblErrIndexFile);
  return kOk;
}

// Deletes the index's definition entry. 1 / -1 (8, 9, 11).
int32_t DeleteDefinition(TableHandle* table, const TableIndex* index) {
  const int32_t nameLength = static_cast<int32_t>(std::strlen(index->name)) + 1;
  if (1 + nameLength > TblKeyRoom()) return TblFail(kTblErrTooLong);
  tblScratch[0] = kDefinitionNumber;
  std::memcpy(tblScratch + 1, index->name, static_cast<size_t>(nameLength));
  int32_t data = 0;
  const int32_t r = IdxFind(table->catalogCursor, tblScratch, 1 + nameLength, &data);
  if (r != kFound && r != kNotFound) return TblFail(kTblErrNoIndex);
  int32_t length = 0;
  if (IdxKeyLength(table->catalogCursor, &length) != kOk) return TblFail(kTblErrNoIndex);
  if (length > tblScratchSize) return TblFail(kTblErrTooLong);
  if (IdxReadKey(table->catalogCursor, tblScratch, length) != kOk) {
    return TblFail(kTblErrNoIndex);
  }
  if (length < 2 || tblScratch[0] != kDefinitionNumber ||
      std::memchr(tblScratch + 1, 0, static_cast<size_t>(length - 1)) == nullptr ||
      CompareNames(reinterpret_cast<const char*>(tblScratch + 1), index->name) != 0) {
    return TblFail(kTblErrNoIndex);
  }
  if (IdxDelete(table->catalogCursor, tblScratch, length, data) != kOk) {
    return TblFail(kTblErrIndexFile);
  }
  return kOk;
}

// Removes the index: keys, definition, cursor and object. A plain drop stops
// at the first failure and keeps the index; an undo (`always`) goes on
// through every step, keeping the first failure, and frees the index.
int32_t DropIndex(TableHandle* table, TableIndex* index, bool always) {
  FailureNote note;
  if (DeleteIndexKeys(index) != kOk) {
    if (!always) return kFail;
    note.Remember();
  }
  if (DeleteDefinition(table, index) != kOk) {
    if (!always) return kFail;
    note.Remember();
  }
  ClearCompareCache();
  ListRemove(&table->indexes, index);
  --table->indexCount;
  if (FreeIndex(index) != kOk) note.Remember();
  return TblNoteResult(note);
}

// Fills the new index with the key of every record, walking the data file in
// physical order without moving the table's own Physical Index.
int32_t FillIndex(TableHandle* table, TableIndex* index) {
  TableIndex walker{};
  walker.number = 0;
  walker.table = table;
  walker.state = kIndexBeforeFirst;
  const int32_t savedPos = table->currentPos;
  int32_t result = kOk;
  int32_t r = PhysicalNext(table, &walker);
  while (r == kOk) {
    const int32_t position = table->currentPos;
    if (ReadRecord(table, position, &tblRecordImage) != kOk) {
      result = kFail;
      break;
    }
    const int32_t length =
        BuildKey(index, reinterpret_cast<const void* const*>(tblRecordImage.fields), tblScratch,
                 TblKeyRoom());
    if (length < 0) {
      result = kFail;
      break;
    }
    if (IdxInsert(index->cursor, tblScratch, length, position, index->unique != 0 ? 0 : 1) != kOk) {
      result = TblFail(kTblErrIndexFile);
      break;
    }
    r = PhysicalNext(table, &walker);
  }
  if (r == kFail) result = kFail;
  table->currentPos = savedPos;
  TblFreeRecordImage();
  return result;
}

// The result buffers of TblIndexNames and TblIndexSpec: kept between calls,
// given up by a call with no table.
template <typename T>
void FreeResult(T** buffer, int32_t* capacity) {
  std::free(*buffer);
  *buffer = nullptr;
  *capacity = 0;
}

// Room for `needed` items in a result buffer; the old content is not kept.
// False with 5 when there is no memory (the buffer then holds none).
template <typename T>
bool EnsureResultRoom(T** buffer, int32_t* capacity, size_t needed) {
  if (static_cast<size_t>(*capacity) >= needed) return true;
  FreeResult(buffer, capacity);
  *buffer = static_cast<T*>(std::malloc(sizeof(T) * needed));
  if (*buffer == nullptr) {
    TblFail(kTblErrNoMemory);
    return false;
  }
  *capacity = static_cast<int32_t>(needed);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Internal steps
// ---------------------------------------------------------------------------

int32_t LoadIndexes(TableHandle* table) {
  table->indexes = nullptr;
  table->indexCount = 0;
  for (;;) {
    int32_t number = 0;
    const int32_t r = IdxNext(table->catalogCursor, &number);
    if (r == kAfterLast) break;
    if (r != kOk) {
      TblFail(kTblErrIndexFile);
      return LoadFailure(table);
    }
    int32_t length = 0;
    if (IdxKeyLength(table->catalogCursor, &length) != kOk) {
      TblFail(kTblErrIndexFile);
      return LoadFailure(table);
    }
    if (length > tblScratchSize) {
      TblFail(kTblErrTooLong);
      return LoadFailure(table);
    }
    if (IdxReadKey(table->catalogCursor, tblScratch, length) != kOk) {
      TblFail(kTblErrIndexFile);
      return LoadFailure(table);
    }
    if (length < 1 || tblScratch[0] != kDefinitionNumber) break;

    Definition definition;
    if (ParseDefinition(tblScratch, length, &definition) != kOk) return LoadFailure(table);
    // Numbers outside 0..253, or one used twice, are not a well-formed file.
    if (number < 0 || number > kMaxIndexNumber || NumberInUse(table, number)) {
      TblFail(kTblErrNoIndexFile);
      return LoadFailure(table);
    }
    TableIndex* index = MakeIndex(table, definition.bytes, number, definition.references);
    if (index == nullptr) return LoadFailure(table);
    PushIndex(table, index);
  }
  // Every table can be walked in physical order, even one whose index file
  // lost the Physical Index's definition.
  if (!NumberInUse(table, 0)) {
    TableIndex* physical = MakeIndex(table, kPhysicalIndexName, 0, nullptr);
    if (physical == nullptr) return LoadFailure(table);
    PushIndex(table, physical);
  }
  return kOk;
}

int32_t FreeIndex(TableIndex* index) {
  if (index == nullptr) return kOk;
  if (tblCompareCache.index == index) ClearCompareCache();
  int32_t result = kOk;
  if (index->cursor != nullptr && IdxClose(index->cursor) != kOk) {
    result = TblFail(kTblErrIndexFile);
  }
  std::free(index->name);
  std::free(index->fields);
  std::free(index->parts);
  std::free(index->walkKey);
  std::free(index);
  return result;
}

int32_t MakePhysicalIndexOnly(TableHandle* table) {
  DropAllIndexes(table);
  TableIndex* physical = MakeIndex(table, kPhysicalIndexName, 0, nullptr);
  if (physical == nullptr) return kFail;
  PushIndex(table, physical);
  table->currentPos = 0;
  return kOk;
}

// ---------------------------------------------------------------------------
// Reporting
// ---------------------------------------------------------------------------

TableIndex* TblFindIndex(TableHandle* table, const char* name) {
  TblClearError();
  if (!TblCheckTable(table)) return nullptr;
  if (name == nullptr) {
    TblFail(kTblErrNullArgument);
    return nullptr;
  }
  for (TableIndex* index = table->indexes; index != nullptr; index = index->next) {
    if (CompareNames(index->name, name) == 0) return index;
  }
  TblFail(table->indexPath != nullptr ? kTblErrNoIndex : kTblErrNoIndexFile);
  return nullptr;
}

char** TblIndexNames(TableHandle* table) {
  TblClearError();
  if (table == nullptr) {
    FreeResult(&tblIndexNameBuffer, &tblIndexNameCapacity);
    return nullptr;
  }
  if (!TblCheckTable(table)) return nullptr;
  int32_t count = 0;
  for (const TableIndex* i = table->indexes; i != nullptr; i = i->next) ++count;
  if (!EnsureResultRoom(&tblIndexNameBuffer, &tblIndexNameCapacity,
                        static_cast<size_t>(count + 1))) {
    return nullptr;
  }
  int32_t n = 0;
  for (const TableIndex* i = table->indexes; i != nullptr; i = i->next) {
    tblIndexNameBuffer[n++] = i->name;
  }
  tblIndexNameBuffer[n] = nullptr;
  return tblIndexNameBuffer;
}

int32_t TblIndexFieldCount(TableHandle* table, TableIndex* index) {
  TblClearError();
  if (!TblCheckIndex(table, index)) return kFail;
  return index->fieldCount;
}

int32_t TblIndexField(TableHandle* table, TableIndex* index, int32_t position) {
  TblClearError();
  if (!TblCheckIndex(table, index)) return kFail;
  if (position < 0 || position >= index->fieldCount) return TblFail(kTblErrIndexFieldRange);
  return index->fields[position];
}

char** TblIndexSpec(TableHandle* table, TableIndex* index) {
  TblClearError();
  if (table == nullptr) {
    FreeResult(&tblIndexSpecBuffer, &tblIndexSpecSize);
    return nullptr;
  }
  if (!TblCheckIndex(table, index)) return nullptr;
  const int32_t count = index->fieldCount;
  size_t needed = sizeof(char*) * static_cast<size_t>(count + 1);
  for (int32_t k = 0; k < count; ++k) {
    needed += std::strlen(table->fieldNames[index->fields[k]]) + kReferenceExtra;
  }
  if (!EnsureResultRoom(&tblIndexSpecBuffer, &tblIndexSpecSize, needed)) return nullptr;
  char** references = reinterpret_cast<char**>(tblIndexSpecBuffer);
  char* text = tblIndexSpecBuffer + sizeof(char*) * static_cast<size_t>(count + 1);
  char* end = tblIndexSpecBuffer + needed;
  for (int32_t k = 0; k < count; ++k) {
    references[k] = text;
    const char* name = table->fieldNames[index->fields[k]];
    const IndexPart* part = index->parts != nullptr ? &index->parts[k] : nullptr;
    int written;
    const size_t left = static_cast<size_t>(end - text);
    if (part != nullptr && part->length > 0 && part->start > 0) {
      written = std::snprintf(text, left, "%s:%d,%d", name, static_cast<int>(part->start),
                              static_cast<int>(part->length));
    } else if (part != nullptr && part->length > 0) {
      written = std::snprintf(text, left, "%s:%d", name, static_cast<int>(part->length));
    } else {
      written = std::snprintf(text, left, "%s", name);
    }
    if (written < 0 || static_cast<size_t>(written) >= left) {
      TblFail(kTblErrNoMemory);
      return nullptr;
    }
    text += written + 1;
  }
  references[count] = nullptr;
  return references;
}

// ---------------------------------------------------------------------------
// Making and dropping
// ---------------------------------------------------------------------------

int32_t TblCreateIndex(TableHandle* table, const char* indexName,
                       const char* const* references) {
  SetCurrentTable(table);
  TblClearError();
  if (!TblCheckTable(table)) return kFail;
  if (indexName == nullptr || references == nullptr) return TblFail(kTblErrNullArgument);
  for (const TableIndex* i = table->indexes; i != nullptr; i = i->next) {
    if (CompareNames(i->name, indexName) == 0) return TblFail(kTblErrIndexExists);
  }
  if (table->readOnly != 0) return TblFail(kTblErrReadOnly);
  if (table->indexPath == nullptr || table->catalogCursor == nullptr) {
    return TblFail(kTblErrNoIndexFile);
  }
  for (int32_t k = 0; references[k] != nullptr; ++k) {
    IndexPart part;
    if (ParseReference(table, references[k], &part) < 0) return TblFail(kTblErrNoField);
  }
  const int32_t length = BuildDefinition(indexName, references, tblScratch, TblKeyRoom());
  if (length < 0) return kFail;
  int32_t number = kFirstIndexNumber;
  while (number <= kMaxIndexNumber && NumberInUse(table, number)) ++number;
  if (number > kMaxIndexNumber) return TblFail(kTblErrNoIndexNumber);
  if (table->shared != 0) return TblFail(kTblErrShared);

  if (IdxInsert(table->catalogCursor, tblScratch, length, number, 0) != kOk) {
    return TblFail(kTblErrIndexFile);
  }
  TableIndex* index = MakeIndex(table, indexName, number, references);
  if (index == nullptr) {
    {
      ErrorKeeper keep;
      // The definition is built again: making the index may have used the buffer.
      const int32_t again = BuildDefinition(indexName, references, tblScratch, TblKeyRoom());
      if (again > 0) IdxDelete(table->catalogCursor, tblScratch, again, number);
    }
    return TblFail(tblLastError);
  }
  PushIndex(table, index);

  // Keys of the records already there; a unique index over equal values
  // fails here and is removed again with everything it wrote.
  if (FillIndex(table, index) != kOk || TblFirst(table, index) == kFail) {
    {
      ErrorKeeper keep;
      DropIndex(table, index, true);
    }
    return TblFail(tblLastError);
  }
  return kOk;
}

int32_t TblDropIndex(TableHandle* table, const char* name) {
  SetCurrentTable(table);
  TblClearError();
  TableIndex* index = TblFindIndex(table, name);
  if (index == nullptr) return kFail;
  if (index->number == 0) return TblFail(kTblErrNeedsKeyed);
  if (table->readOnly != 0) return TblFail(kTblErrReadOnly);
  if (table->shared != 0) return TblFail(kTblErrShared);
  return DropIndex(table, index, false);
}
