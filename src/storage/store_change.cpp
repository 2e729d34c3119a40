// A change held in memory over the store's two files, and its commit through
// the log (store_change.h). One process runs one change at a time.
#include "storage/store_change.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "storage/file_ops_platform.h"
#include "storage/store_log.h"

namespace {

struct Range {
  uint32_t file;    // kStoreDataFile / kStoreIndexFile
  uint32_t offset;
  std::vector<uint8_t> bytes;
  uint32_t End() const { return offset + static_cast<uint32_t>(bytes.size()); }
};

struct Change {
  bool open = false;
  FileHandle log = kInvalidFileHandle;
  FileHandle handles[2] = {kInvalidFileHandle, kInvalidFileHandle};
  std::vector<Range> ranges;  // in the order written
};

Change change;

// The change's file number of a handle, or -1 when it is none of its files.
int32_t FileOf(FileHandle handle) {
  if (!change.open || handle == kInvalidFileHandle) return -1;
  if (handle == change.handles[kStoreDataFile]) return kStoreDataFile;
  if (handle == change.handles[kStoreIndexFile]) return kStoreIndexFile;
  return -1;
}

// The end of the change's writes to a file (0 without any).
uint32_t WrittenEnd(uint32_t file) {
  uint32_t end = 0;
  for (const Range& r : change.ranges) {
    if (r.file == file && r.End() > end) end = r.End();
  }
  return end;
}

bool Overlaps(const Range& r, uint32_t file, uint32_t offset, uint32_t count) {
  return r.file == file && r.offset < offset + count && offset < r.End();
}

int32_t Hold(uint32_t file, uint32_t offset, uint32_t count, const void* buffer) {
  if (offset > kMaxFileOffset || count > kMaxFileOffset - offset) return kOpsFailure;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  // A range written again whole (a page, a slot length) is rewritten in place
  // when nothing written after it overlaps it.
  for (size_t i = change.ranges.size(); i > 0; --i) {
    Range& r = change.ranges[i - 1];
    if (!Overlaps(r, file, offset, count)) continue;
    if (r.offset == offset && r.bytes.size() == count) {
      std::memcpy(r.bytes.data(), bytes, count);
      return kOpsSuccess;
    }
    break;
  }
  change.ranges.push_back(Range{file, offset, std::vector<uint8_t>(bytes, bytes + count)});
  return kOpsSuccess;
}

int32_t ReadThrough(FileHandle handle, uint32_t file, uint32_t offset, uint32_t count,
                    void* buffer) {
  uint32_t size = 0;
  if (fileOps.getSize(handle, &size) == kOpsFailure) return kOpsFailure;
  const uint32_t written = WrittenEnd(file);
  const uint32_t end = size > written ? size : written;
  if (offset > end || count > end - offset) {
    lastPlatformError = kShortTransferError;
    return kOpsFailure;
  }
  uint8_t* out = static_cast<uint8_t*>(buffer);
  std::memset(out, 0, count);
  if (offset < size) {
    const uint32_t inFile = size - offset < count ? size - offset : count;
    if (fileOps.readAt(handle, offset, inFile, out) == kOpsFailure) return kOpsFailure;
  }
  for (const Range& r : change.ranges) {
    if (!Overlaps(r, file, offset, count)) continue;
    const uint32_t from = r.offset > offset ? r.offset : offset;
    const uint32_t to = r.End() < offset + count ? r.End() : offset + count;
    std::memcpy(out + (from - offset), r.bytes.data() + (from - r.offset), to - from);
  }
  return kOpsSuccess;
}

// No limit on where a range is written.
constexpr uint32_t kNoLimit = UINT32_MAX;

// The ranges into the files: the data file's first, then the index file's,
// its header (offset 0) last; of each range only the bytes below its file's
// limit. Stops at the first write that fails: false.
bool WriteRanges(const std::vector<Range>& ranges, const FileHandle handles[2],
                 const uint32_t limits[2]) {
  for (int32_t pass = 0; pass < 3; ++pass) {
    for (const Range& r : ranges) {
      const int32_t wanted = r.file == kStoreDataFile ? 0 : (r.offset == 0 ? 2 : 1);
      if (wanted != pass || r.bytes.empty() || r.offset >= limits[r.file]) continue;
      const uint32_t end = r.End() < limits[r.file] ? r.End() : limits[r.file];
      if (fileOps.writeAt(handles[r.file], r.offset, end - r.offset, r.bytes.data()) ==
          kOpsFailure) {
        return false;
      }
    }
  }
  return true;
}

// The bytes of a change past the ends of the files, written before anything
// else: a disk too full for them fails here, while the files still hold
// their old bytes below their old ends, and each file is cut back to its old
// end. *oldEnds gets the files' sizes before. False when the files could not
// be grown (or their sizes read).
bool GrowFiles(const std::vector<Range>& ranges, const FileHandle handles[2],
               uint32_t oldEnds[2]) {
  for (uint32_t file = 0; file < 2; ++file) {
    if (fileOps.getSize(handles[file], &oldEnds[file]) == kOpsFailure) return false;
  }
  for (uint32_t file = 0; file < 2; ++file) {
    for (const Range& r : ranges) {
      if (r.file != file || r.End() <= oldEnds[file]) continue;
      const uint32_t from = r.offset > oldEnds[file] ? r.offset : oldEnds[file];
      if (fileOps.writeAt(handles[file], from, r.End() - from,
                          r.bytes.data() + (from - r.offset)) == kOpsFailure) {
        ErrorKeeper keep;
        for (uint32_t undo = 0; undo <= file; ++undo) PlatformSetSize(handles[undo], oldEnds[undo]);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int32_t StoreReadAt(FileHandle handle, uint32_t offset, uint32_t count, void* buffer) {
  const int32_t file = FileOf(handle);
  if (file < 0) return fileOps.readAt(handle, offset, count, buffer);
  return ReadThrough(handle, static_cast<uint32_t>(file), offset, count, buffer);
}

int32_t StoreWriteAt(FileHandle handle, uint32_t offset, uint32_t count, const void* buffer) {
  const int32_t file = FileOf(handle);
  if (file < 0) return fileOps.writeAt(handle, offset, count, buffer);
  return Hold(static_cast<uint32_t>(file), offset, count, buffer);
}

int32_t StoreReadBlock(FileHandle handle, uint32_t block, uint32_t blockSize, void* buffer) {
  const int32_t file = FileOf(handle);
  if (file < 0) return fileOps.readBlock(handle, block, blockSize, buffer);
  if (blockSize != 0 && block > kMaxFileOffset / blockSize) return kOpsFailure;
  return ReadThrough(handle, static_cast<uint32_t>(file), block * blockSize, blockSize, buffer);
}

int32_t StoreWriteBlock(FileHandle handle, uint32_t block, uint32_t blockSize,
                        const void* buffer) {
  const int32_t file = FileOf(handle);
  if (file < 0) return fileOps.writeBlock(handle, block, blockSize, buffer);
  if (blockSize != 0 && block > kMaxFileOffset / blockSize) return kOpsFailure;
  return Hold(static_cast<uint32_t>(file), block * blockSize, blockSize, buffer);
}

int32_t StoreGetSize(FileHandle handle, uint32_t* size) {
  const int32_t file = FileOf(handle);
  if (fileOps.getSize(handle, size) == kOpsFailure) return kOpsFailure;
  if (file >= 0) {
    const uint32_t written = WrittenEnd(static_cast<uint32_t>(file));
    if (written > *size) *size = written;
  }
  return kOpsSuccess;
}

int32_t StoreFlush(FileHandle handle) {
  if (FileOf(handle) >= 0) return kOpsSuccess;
  return fileOps.flush(handle);
}

int32_t StoreChangeBegin(FileHandle log, FileHandle dataFile, FileHandle indexFile) {
  if (change.open) return kOpsFailure;
  change.open = true;
  change.log = log;
  change.handles[kStoreDataFile] = dataFile;
  change.handles[kStoreIndexFile] = indexFile;
  change.ranges.clear();
  return kOpsSuccess;
}

bool StoreChangeOpen() { return change.open; }

void StoreChangeAbort() {
  change.open = false;
  change.ranges.clear();
  change.ranges.shrink_to_fit();
}

int32_t StoreChangeCommit() {
  if (!change.open) return kOpsFailure;
  change.open = false;
  std::vector<Range> ranges;
  ranges.swap(change.ranges);
  if (ranges.empty()) return kOpsSuccess;
  std::vector<LogRange> parts;
  parts.reserve(ranges.size());
  for (const Range& r : ranges) {
    parts.push_back(LogRange{r.file, r.offset, static_cast<uint32_t>(r.bytes.size()),
                             r.bytes.data()});
  }
  uint32_t sequence = 0;
  if (LogAppendDurably(change.log, parts, &sequence) != kOpsSuccess) return kOpsFailure;
  // Room first: when the files cannot grow (a full disk), nothing of the
  // change is in them, and the record is taken back out of the log, so the
  // change fails whole instead of waiting in the log for room.
  uint32_t oldEnds[2] = {0, 0};
  if (!GrowFiles(ranges, change.handles, oldEnds)) {
    return LogTakeBackLast(change.log) == kOpsSuccess ? kOpsFailure : kStoreRangesFailed;
  }
  if (!WriteRanges(ranges, change.handles, oldEnds)) return kStoreRangesFailed;
  (void)sequence;
  LogNoteApplied(change.log);
  return kOpsSuccess;
}

int32_t StoreLogRecover(FileHandle log, FileHandle dataFile, FileHandle indexFile, bool all,
                        bool* replayed) {
  *replayed = false;
  const FileHandle handles[2] = {dataFile, indexFile};
  LogScan scan;
  if (LogRead(log, all, &scan) != kOpsSuccess) return kOpsFailure;
  for (const LogRecord& record : scan.records) {
    std::vector<Range> ranges;
    for (const LogRange& part : record.ranges) {
      ranges.push_back(Range{part.file, part.offset,
                             std::vector<uint8_t>(part.bytes, part.bytes + part.count)});
    }
    const uint32_t limits[2] = {kNoLimit, kNoLimit};
    if (!WriteRanges(ranges, handles, limits)) return kOpsFailure;
    *replayed = true;
  }
  if (*replayed) LogNoteApplied(log);
  return kOpsSuccess;
}

int32_t StoreLogPending(FileHandle log, bool* pending) { return LogPending(log, pending); }

int32_t StoreLogCheckpoint(FileHandle log, FileHandle dataFile, FileHandle indexFile) {
  if (fileOps.flush(dataFile) == kOpsFailure || fileOps.flush(indexFile) == kOpsFailure) {
    return kOpsFailure;
  }
  return LogEmpty(log);
}

bool StoreLogWantsCheckpoint(FileHandle log) { return LogUsed(log) > kStoreCheckpointSize; }
