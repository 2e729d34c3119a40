// The commit log's records and header (store_log.h).
#include "storage/store_log.h"

#include <cstring>
#include <utility>

#include "storage/little_endian.h"

namespace {

constexpr uint8_t kLogMagic[8] = {'Q', 'M', 'L', 'O', 'G', 1, 0, 0};
constexpr uint32_t kRecordMagic = 0x4C524D51u;  // "QMRL"
constexpr uint32_t kHdrEpoch = 8;
constexpr uint32_t kHdrApplied = 12;
constexpr uint32_t kHdrAppliedEnd = 16;
constexpr uint32_t kHdrChecksum = 20;
constexpr uint32_t kRecordHead = 20;    // magic, epoch, sequence, length, count
constexpr uint32_t kRangeHead = 12;     // file, offset, count
constexpr uint32_t kChecksumSize = 4;

// Where the next record of which log goes, as the last read found it.
struct LogPlace {
  FileHandle log = kInvalidFileHandle;
  uint32_t epoch = 0;
  uint32_t applied = 0;
  uint32_t appendAt = kLogHeaderSize;
  uint32_t nextSequence = 1;
  uint32_t lastAt = 0;  // where the record last appended starts, 0 none
  bool headerValid = false;
};

LogPlace place;

uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(LoadLe32(p)); }
void Put32(uint8_t* p, uint32_t v) { StoreLe32(p, static_cast<int32_t>(v)); }

// FNV-1a over the bytes.
uint32_t Checksum(const uint8_t* bytes, size_t count) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < count; ++i) {
    h ^= bytes[i];
    h *= 16777619u;
  }
  return h;
}

int32_t WriteHeader(FileHandle log, uint32_t epoch, uint32_t applied, uint32_t appliedEnd) {
  uint8_t header[kLogHeaderSize];
  std::memset(header, 0, sizeof header);
  std::memcpy(header, kLogMagic, sizeof kLogMagic);
  Put32(header + kHdrEpoch, epoch);
  Put32(header + kHdrApplied, applied);
  Put32(header + kHdrAppliedEnd, appliedEnd);
  Put32(header + kHdrChecksum, Checksum(header, kHdrChecksum));
  return fileOps.writeAt(log, 0, kLogHeaderSize, header);
}

bool HeaderValid(const uint8_t* header) {
  return std::memcmp(header, kLogMagic, sizeof kLogMagic) == 0 &&
         Get32(header + kHdrChecksum) == Checksum(header, kHdrChecksum);
}

// The record at `at`: read whole, or false when it is not a whole record of
// the epoch with the expected sequence number (a torn or stale tail).
bool ReadRecord(FileHandle log, uint32_t size, uint32_t at, uint32_t epoch, uint32_t sequence,
                std::vector<uint8_t>* bytes, LogRecord* record) {
  if (at > size || size - at < kRecordHead + kChecksumSize) return false;
  uint8_t head[kRecordHead];
  if (fileOps.readAt(log, at, kRecordHead, head) == kOpsFailure) return false;
  if (Get32(head) != kRecordMagic || Get32(head + 4) != epoch || Get32(head + 8) != sequence) {
    return false;
  }
  const uint32_t length = Get32(head + 12);
  const uint32_t count = Get32(head + 16);
  if (length < kRecordHead + kChecksumSize || length > size - at) return false;
  bytes->resize(length);
  if (fileOps.readAt(log, at, length, bytes->data()) == kOpsFailure) return false;
  const uint8_t* p = bytes->data();
  if (Get32(p + length - kChecksumSize) != Checksum(p, length - kChecksumSize)) return false;
  record->sequence = sequence;
  record->ranges.clear();
  uint32_t pos = kRecordHead;
  for (uint32_t i = 0; i < count; ++i) {
    if (pos + kRangeHead > length - kChecksumSize) return false;
    LogRange r{Get32(p + pos), Get32(p + pos + 4), Get32(p + pos + 8), nullptr};
    pos += kRangeHead;
    if (r.file > 1 || r.count > length - kChecksumSize - pos) return false;
    r.bytes = p + pos;
    pos += r.count;
    record->ranges.push_back(r);
  }
  return pos + kChecksumSize == length;
}

}  // namespace

int32_t LogRead(FileHandle log, bool all, LogScan* scan) {
  scan->records.clear();
  scan->bytes.clear();
  place = LogPlace{};
  place.log = log;
  uint32_t size = 0;
  if (fileOps.getSize(log, &size) == kOpsFailure) return kOpsFailure;
  if (size < kLogHeaderSize) return kOpsSuccess;
  uint8_t header[kLogHeaderSize];
  if (fileOps.readAt(log, 0, kLogHeaderSize, header) == kOpsFailure) return kOpsFailure;
  if (!HeaderValid(header)) return kOpsSuccess;
  place.headerValid = true;
  place.epoch = Get32(header + kHdrEpoch);
  place.applied = Get32(header + kHdrApplied);
  const uint32_t appliedEnd = Get32(header + kHdrAppliedEnd);
  uint32_t at = kLogHeaderSize;
  uint32_t sequence = 1;
  if (!all && place.applied > 0 && appliedEnd > kLogHeaderSize && appliedEnd <= size) {
    at = appliedEnd;
    sequence = place.applied + 1;
  }
  for (;;) {
    std::vector<uint8_t> bytes;
    LogRecord record;
    if (!ReadRecord(log, size, at, place.epoch, sequence, &bytes, &record)) break;
    at += static_cast<uint32_t>(bytes.size());
    ++sequence;
    scan->bytes.push_back(std::move(bytes));
    scan->records.push_back(std::move(record));
  }
  place.appendAt = at;
  place.nextSequence = sequence;
  return kOpsSuccess;
}

int32_t LogPending(FileHandle log, bool* pending) {
  *pending = false;
  uint32_t size = 0;
  if (fileOps.getSize(log, &size) == kOpsFailure) return kOpsFailure;
  if (size < kLogHeaderSize) return kOpsSuccess;
  // The header and, in the same read, the head of the epoch's first record:
  // after a checkpoint that is where the next record would start.
  uint8_t first[kLogHeaderSize + kRecordHead];
  const uint32_t firstCount = size >= sizeof first ? sizeof first : kLogHeaderSize;
  if (fileOps.readAt(log, 0, firstCount, first) == kOpsFailure) return kOpsFailure;
  if (!HeaderValid(first)) return kOpsSuccess;
  const uint32_t epoch = Get32(first + kHdrEpoch);
  const uint32_t applied = Get32(first + kHdrApplied);
  const uint32_t appliedEnd = Get32(first + kHdrAppliedEnd);
  uint32_t at = kLogHeaderSize;
  uint32_t sequence = 1;
  if (applied > 0 && appliedEnd > kLogHeaderSize && appliedEnd <= size) {
    at = appliedEnd;
    sequence = applied + 1;
  }
  if (size - at < kRecordHead + kChecksumSize) return kOpsSuccess;
  if (at == kLogHeaderSize) {
    const uint8_t* head = first + kLogHeaderSize;
    if (Get32(head) != kRecordMagic || Get32(head + 4) != epoch || Get32(head + 8) != sequence) {
      return kOpsSuccess;
    }
  }
  std::vector<uint8_t> bytes;
  LogRecord record;
  *pending = ReadRecord(log, size, at, epoch, sequence, &bytes, &record);
  return kOpsSuccess;
}

int32_t LogAppendDurably(FileHandle log, const std::vector<LogRange>& ranges,
                         uint32_t* sequence) {
  if (place.log != log) {
    LogScan scan;
    if (LogRead(log, false, &scan) != kOpsSuccess) return kOpsFailure;
  }
  size_t length = kRecordHead + kChecksumSize;
  for (const LogRange& r : ranges) length += kRangeHead + r.count;
  if (length > kMaxFileOffset - place.appendAt) return kOpsFailure;
  std::vector<uint8_t> record(length);
  uint8_t* p = record.data();
  Put32(p, kRecordMagic);
  Put32(p + 4, place.epoch);
  Put32(p + 8, place.nextSequence);
  Put32(p + 12, static_cast<uint32_t>(length));
  Put32(p + 16, static_cast<uint32_t>(ranges.size()));
  size_t pos = kRecordHead;
  for (const LogRange& r : ranges) {
    Put32(p + pos, r.file);
    Put32(p + pos + 4, r.offset);
    Put32(p + pos + 8, r.count);
    pos += kRangeHead;
    std::memcpy(p + pos, r.bytes, r.count);
    pos += r.count;
  }
  Put32(p + pos, Checksum(p, pos));
  // A log without a header gets one with the first record; one flush makes
  // both durable.
  if (!place.headerValid && WriteHeader(log, place.epoch, 0, 0) == kOpsFailure) return kOpsFailure;
  place.headerValid = true;
  const bool written = fileOps.writeAt(log, place.appendAt, static_cast<uint32_t>(length),
                                       record.data()) != kOpsFailure;
  if (!written || fileOps.flush(log) == kOpsFailure) {
    // Not acknowledged: its magic goes, so that no later read replays it.
    const uint8_t zeros[4] = {0, 0, 0, 0};
    fileOps.writeAt(log, place.appendAt, sizeof zeros, zeros);
    return kOpsFailure;
  }
  *sequence = place.nextSequence;
  place.lastAt = place.appendAt;
  place.appendAt += static_cast<uint32_t>(length);
  ++place.nextSequence;
  return kOpsSuccess;
}

int32_t LogTakeBackLast(FileHandle log) {
  if (place.log != log || place.lastAt == 0 || place.nextSequence <= 1) return kOpsFailure;
  const uint8_t zeros[4] = {0, 0, 0, 0};
  if (fileOps.writeAt(log, place.lastAt, sizeof zeros, zeros) == kOpsFailure ||
      fileOps.flush(log) == kOpsFailure) {
    return kOpsFailure;
  }
  place.appendAt = place.lastAt;
  place.lastAt = 0;
  --place.nextSequence;
  return kOpsSuccess;
}

void LogNoteApplied(FileHandle log) {
  if (place.log != log || place.nextSequence <= 1) return;
  const uint32_t last = place.nextSequence - 1;
  if (WriteHeader(log, place.epoch, last, place.appendAt) != kOpsFailure) place.applied = last;
}

uint32_t LogUsed(FileHandle log) { return place.log == log ? place.appendAt : 0; }

int32_t LogEmpty(FileHandle log) {
  if (place.log != log) {
    LogScan scan;
    if (LogRead(log, false, &scan) != kOpsSuccess) return kOpsFailure;
  }
  const uint32_t epoch = place.epoch + 1;
  if (WriteHeader(log, epoch, 0, 0) == kOpsFailure || fileOps.flush(log) == kOpsFailure) {
    return kOpsFailure;
  }
  place = LogPlace{};
  place.log = log;
  place.epoch = epoch;
  place.headerValid = true;
  return kOpsSuccess;
}
