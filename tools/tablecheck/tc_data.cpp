// The data file: header and schema, the slots from dataStart to the end of the
// file, and the fields of every live record.
#include <cstdarg>
#include <cstdio>

#include "tablecheck/tc_internal.h"

// Every step reports through here, so the cap on lines holds for the whole check. Past the cap
// problems are only counted, and a line longer than 511 characters is cut. The report pointer must
// be set before the first call.
void TcTable::Problem(const char* format, ...) {
  if (report->problems.size() >= kTcMaxProblemLines) {
    ++unshown;
    return;
  }
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  report->problems.emplace_back(line);
}

namespace {

constexpr uint32_t kReadChunk = 65536;

uint8_t TypeOfLetter(char letter) {
  switch (letter) {
    case 'S': case 's': return kFieldText;
    case 'C': case 'c': return kFieldTextCase;
    case 'I': case 'i': return kFieldInt16;
    // In a field definition U is a type letter; the ",U" in an index name is a different mark,
    // read by UniqueMarks.
    case 'U': case 'u': return kFieldUInt16;
    case 'L': case 'l': return kFieldInt32;
    case 'F': case 'f': return kFieldFloat;
    case 'D': case 'd': return kFieldDouble;
    case 'B': case 'b': return kFieldBlob;
    default: return kFieldText;
  }
}

// Declared length of a B field from the text after its letter: an optional
// ":" and decimal digits, 0 or no digits meaning 1, capped at 32767.
int32_t BlobLengthOf(const char* afterLetter) {
  const char* p = afterLetter;
  if (*p == ':') ++p;
  int32_t length = 0;
  // Capping at each digit also keeps the product in range: the largest intermediate value is 32767
  // * 10 + 9. ":40000" runs 4, 40, 400, 4000, 40000 and ends as 32767.
  for (; *p >= '0' && *p <= '9'; ++p) {
    length = length * 10 + (*p - '0');
    if (length > kTcMaxBlobLength) length = kTcMaxBlobLength;
  }
  return length < 1 ? 1 : length;
}

// The name keeps the whole text, type part included, because index references are matched against
// it in that form. "Photo,B:200" becomes a blob field of 200 bytes named "Photo,B:200"; a
// definition without a comma stays a text field.
TcField ParseField(const std::string& spec) {
  TcField f;
  f.name = spec;
  const size_t comma = spec.find(',');
  if (comma == std::string::npos) return f;
  const char letter = comma + 1 < spec.size() ? spec[comma + 1] : '\0';
  f.type = TypeOfLetter(letter);
  // A blob type means there was a letter at comma + 1, so comma + 2 is at most the string's
  // terminating zero and an absent length reads as 1.
  if (f.type == kFieldBlob) f.blobLength = BlobLengthOf(spec.c_str() + comma + 2);
  return f;
}

// Text fields get 0 because their width depends on the record; ParseRecord measures them itself.
int32_t FixedWidth(const TcField& f) {
  switch (f.type) {
    case kFieldInt16: case kFieldUInt16: return 2;
    case kFieldInt32: case kFieldFloat: return 4;
    case kFieldDouble: return 8;
    case kFieldBlob: return f.blobLength;
    default: return 0;
  }
}

// Splits a live record's payload into its fields; a field running past the
// payload is reported and leaves the record incomplete.
void ParseRecord(TcTable* t, TcRecord* r) {
  // The values set below point into t->data, so that vector must not be resized once records are
  // parsed. The caller has already checked that the whole payload lies inside the file.
  const uint8_t* payload = t->data.data() + r->position + kTcSlotLengthSize;
  const int32_t length = r->length;
  int32_t at = 0;
  r->values.assign(t->fields.size(), nullptr);
  for (size_t i = 0; i < t->fields.size(); ++i) {
    const TcField& f = t->fields[i];
    int32_t width = 0;
    if (f.type == kFieldText || f.type == kFieldTextCase) {
      int32_t end = at;
      while (end < length && payload[end] != 0) ++end;
      if (end >= length) {
        t->Problem("data file: record at %d: text field '%s' has no zero byte inside the %d-byte payload",
                   r->position, f.name.c_str(), length);
        return;
      }
      // The zero byte belongs to the field. In a 5-byte payload "AB", zero, then a 16-bit integer,
      // the text takes 3 bytes and the integer starts at 3, ending exactly at 5.
      width = end - at + 1;
    } else {
      width = FixedWidth(f);
      if (at + width > length) {
        t->Problem("data file: record at %d: field '%s' (%d bytes) runs past the %d-byte payload",
                   r->position, f.name.c_str(), width, length);
        // The fields after this one have no known start, so parsing stops with their values null
        // and complete still false.
        return;
      }
    }
    r->values[i] = payload + at;
    at += width;
  }
  r->complete = true;
}

}  // namespace

FileHandle TcOpenFile(const char* what, const char* path, TcTable* t) {
  const FileHandle h = fileOps.open(path, kAccessReadOnly, 1);
  if (h == kInvalidFileHandle) t->Problem("%s %s cannot be opened", what, path);
  return h;
}

bool TcReadDataFile(const char* path, TcTable* t) {
  const FileHandle h = TcOpenFile("data file", path, t);
  if (h == kInvalidFileHandle) return false;
  uint32_t size = 0;
  bool ok = fileOps.getSize(h, &size) != kOpsFailure;
  if (!ok) {
    t->Problem("data file %s: its size cannot be read", path);
  } else if (size > kTcMaxDataFileSize) {
    t->Problem("data file %s is %u bytes, more than the checker reads (%u)", path, size,
               kTcMaxDataFileSize);
    ok = false;
  } else {
    t->data.resize(size);
    for (uint32_t at = 0; at < size && ok; at += kReadChunk) {
      const uint32_t count = size - at < kReadChunk ? size - at : kReadChunk;
      if (fileOps.readAt(h, at, count, t->data.data() + at) == kOpsFailure) {
        t->Problem("data file %s cannot be read at %u", path, at);
        ok = false;
      }
    }
  }
  fileOps.close(h);
  return ok;
}

// Each early return leaves schemaOk false, which makes the callers skip the definitions and the
// cross checks. Problems in the slots do not clear it, so the slots found up to that point are
// still compared with the index file.
void TcCheckData(TcTable* t) {
  const uint32_t size = static_cast<uint32_t>(t->data.size());
  if (size < static_cast<uint32_t>(kTcDataHeaderSize)) {
    t->Problem("data file: %u bytes, shorter than its %d-byte header", size, kTcDataHeaderSize);
    return;
  }
  const int32_t schemaLength = LoadLe16(t->data.data());
  const int32_t fieldCount = LoadLe16(t->data.data() + 2);
  // Tested before the lengths are cast to unsigned, where a negative value would turn into a very
  // large one.
  if (schemaLength < 0 || fieldCount < 0) {
    t->Problem("data file: negative schema length %d or field count %d", schemaLength, fieldCount);
    return;
  }
  if (static_cast<uint32_t>(kTcDataHeaderSize + schemaLength) > size) {
    t->Problem("data file: the %d schema bytes run past the end of the %u-byte file", schemaLength,
               size);
    return;
  }
  // The field definition strings, each ended by a zero byte, inside the
  // schema bytes.
  const char* schema = reinterpret_cast<const char*>(t->data.data() + kTcDataHeaderSize);
  int32_t at = 0;
  for (int32_t i = 0; i < fieldCount; ++i) {
    int32_t end = at;
    while (end < schemaLength && schema[end] != 0) ++end;
    if (end >= schemaLength) {
      t->Problem("data file: %d field definitions do not fit in the %d schema bytes (field %d runs past)",
                 fieldCount, schemaLength, i);
      return;
    }
    // Two definitions "Id,L" and "Name" take 5 bytes each with their zero bytes, so the header
    // must say 10 and the first slot is at 14.
    t->fields.push_back(ParseField(std::string(schema + at, static_cast<size_t>(end - at))));
    at = end + 1;
  }
  // A mismatch is reported but does not stop the check: the slots start where the header's schema
  // length puts them, not where the last definition ended.
  if (at != schemaLength) {
    t->Problem("data file: the %d field definitions take %d bytes, the header says %d",
               fieldCount, at, schemaLength);
  }
  t->report->fields = fieldCount;
  t->dataStart = kTcDataHeaderSize + schemaLength;
  t->schemaOk = true;

  // Slots back to back from dataStart to exactly the end of the file.
  uint32_t pos = static_cast<uint32_t>(t->dataStart);
  while (pos < size) {
    if (pos + kTcSlotLengthSize > size) {
      t->Problem("data file: slot at %u: its length runs past the end of the file (%u bytes)", pos,
                 size);
      break;
    }
    const int32_t length = LoadLe16(t->data.data() + pos);
    // -32768 has no positive counterpart in 16 bits, so no free block can have that size; the walk
    // stops because the next slot cannot be located.
    if (length == INT16_MIN) {
      t->Problem("data file: slot at %u: length %d is outside the format", pos, length);
      break;
    }
    const uint32_t payload = static_cast<uint32_t>(length < 0 ? -length : length);
    if (pos + kTcSlotLengthSize + payload > size) {
      t->Problem("data file: slot at %u (length %d) runs past the end of the file (%u bytes)", pos,
                 length, size);
      break;
    }
    // The sign tells the kinds apart. From 14, a length of 20 is a live record and leads to 14 + 2
    // + 20 = 36; a length of -30 there is a free block of 30 bytes and leads to 68. A length of 0
    // is a live record with an empty payload.
    if (length < 0) {
      t->freeBlocks[static_cast<int32_t>(pos)] = -length;
    } else {
      TcRecord& r = t->records[static_cast<int32_t>(pos)];
      r.position = static_cast<int32_t>(pos);
      r.length = length;
      ParseRecord(t, &r);
    }
    pos += kTcSlotLengthSize + payload;
  }
  // Equal to the file size when the slots tile the file to its end, and smaller when the walk
  // broke off at a bad slot.
  t->slotsEnd = pos;
  t->report->records = static_cast<int32_t>(t->records.size());
  t->report->freeBlocks = static_cast<int32_t>(t->freeBlocks.size());
}
