// The commit log's format: a header (epoch, last record known written into
// the store files, checksum) in the first 512 bytes, then the records of the
// current epoch one after another. A record: magic, epoch, sequence number,
// length, range count, the ranges (file, offset, count, bytes) and a checksum
// over all of it. Reading stops at the first record that is not whole, not of
// the epoch or not the next in sequence: a torn tail, which the next append
// writes over. Emptying the log is a new epoch in the header.
#ifndef QMSTORE_STORAGE_STORE_LOG_H
#define QMSTORE_STORAGE_STORE_LOG_H

#include <cstdint>
#include <vector>

#include "storage/file_ops.h"

constexpr uint32_t kLogHeaderSize = 512;

struct LogRange {
  uint32_t file;
  uint32_t offset;
  uint32_t count;
  const uint8_t* bytes;  // into the record's buffer or the change's range
};

struct LogRecord {
  uint32_t sequence;
  std::vector<LogRange> ranges;
};

// Whole records of the log's current epoch.
struct LogScan {
  std::vector<std::vector<uint8_t>> bytes;  // each record as read; the ranges point into them
  std::vector<LogRecord> records;
};

// Reads the records of the log past the last one its header says is in the
// store files, or (`all`) every record of the epoch; an empty or unreadable
// header is an empty log. Remembers where the next record goes. 1 / -1.
int32_t LogRead(FileHandle log, bool all, LogScan* scan);
// Whether a whole record lies past the last one the header names as written
// (a writer died between its log flush and its last range): the size and
// one read (the header with the head of the epoch's first record), then a
// record's head only when bytes lie past the mark, and the record itself
// only when its head is the one looked for.
// Nothing is remembered. 1 / -1.
int32_t LogPending(FileHandle log, bool* pending);
// Appends one record after the last whole one and flushes the log: the
// record is durable when this returns 1. On -1 the record is made unreadable
// again as far as that can be done.
int32_t LogAppendDurably(FileHandle log, const std::vector<LogRange>& ranges,
                         uint32_t* sequence);
// Takes the record last appended back out of the log (its magic cleared and
// flushed), so that no read replays it: for a change none of whose bytes
// reached the store files. 1 / -1.
int32_t LogTakeBackLast(FileHandle log);
// Records in the header, without a flush, that every record read or
// appended so far is in the store files.
void LogNoteApplied(FileHandle log);
// Where the next record of the log goes (0 when the log was not read).
uint32_t LogUsed(FileHandle log);
// A new epoch: every record so far is no longer read. Flushed. 1 / -1.
int32_t LogEmpty(FileHandle log);

#endif  // QMSTORE_STORAGE_STORE_LOG_H
