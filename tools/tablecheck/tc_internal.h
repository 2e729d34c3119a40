// State of one table check, shared by the table checker's steps.
#ifndef QMSTORE_TOOLS_TABLECHECK_TC_INTERNAL_H
#define QMSTORE_TOOLS_TABLECHECK_TC_INTERNAL_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "storage/storage.h"
#include "tablecheck/table_checker.h"

// Free-space entries of the index file: first key byte, key length.
constexpr uint8_t kTcPositionEntry = 0xFE;
constexpr uint8_t kTcSizeEntry = 0xFF;
constexpr int32_t kTcPositionKeyLength = 5;
constexpr int32_t kTcSizeKeyLength = 3;
// First key byte of the index definitions.
constexpr uint8_t kTcDefinitionNumber = 0;
// Data file layout.
constexpr int32_t kTcDataHeaderSize = 4;
constexpr int32_t kTcSlotLengthSize = 2;
constexpr int32_t kTcMaxBlobLength = 32767;
// The largest data file the checker reads into memory.
constexpr uint32_t kTcMaxDataFileSize = 256u * 1024u * 1024u;
// Keys shown in problem lines are cut after this many bytes.
constexpr size_t kTcShownKeyBytes = 40;
// A badly damaged table is summed up after this many problem lines.
constexpr size_t kTcMaxProblemLines = 200;

struct TcField {
  std::string name;          // the whole name, flags included
  uint8_t type = kFieldText;
  int32_t blobLength = 1;    // B fields only
};

// One live record: its values point into the data file's bytes.
struct TcRecord {
  int32_t position = 0;
  int32_t length = 0;
  std::vector<const uint8_t*> values;  // one per field
  bool complete = false;               // every field lies inside the payload
};

// A (start, length) text part of a key field; both 0 for the whole value.
struct TcPart {
  int32_t start;
  int32_t length;
};

struct TcIndex {
  std::string name;
  int32_t number = 0;
  std::vector<int32_t> fields;         // field numbers in key order
  std::vector<TcPart> parts;           // one per key field ({0, 0} whole)
  bool unique = false;
  bool usable = false;                 // every reference names a field
};

struct TcEntry {
  std::string key;
  int32_t data = 0;
};

struct TcTable {
  TableCheckReport* report = nullptr;
  int32_t unshown = 0;                     // problems past kTcMaxProblemLines

  // Data file.
  std::vector<uint8_t> data;
  bool schemaOk = false;
  std::vector<TcField> fields;
  bool haveBlobLengths = false;
  int32_t dataStart = 0;
  std::map<int32_t, int32_t> freeBlocks;   // position -> size
  std::map<int32_t, TcRecord> records;     // position -> live record
  uint32_t slotsEnd = 0;                   // where the slot walk stopped

  // Index file.
  bool entriesRead = false;
  std::vector<TcEntry> entries;            // in file order
  std::vector<TcIndex> indexes;            // definitions as read (Physical Index too)
  const TcIndex* byNumber[256] = {};       // keyed indexes by number (usable ones)

  void Problem(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
};

// Opens one of the table's files (`what`: "data file", "index file") read
// only and shared; kInvalidFileHandle with a problem line when it cannot be.
FileHandle TcOpenFile(const char* what, const char* path, TcTable* t);
// Reads the data file whole; false (with the reason in the report) when it
// cannot be opened or read.
bool TcReadDataFile(const char* path, TcTable* t);
// Header, schema, slots and records of the data file read.
void TcCheckData(TcTable* t);

// Reads every entry of the index file along its leaf chain (bounded by the
// file's pages); false with a problem line when the chain cannot be followed.
bool TcReadEntries(const char* path, TcTable* t);
// Parses and judges the definition entries.
void TcLoadDefinitions(TcTable* t);

// The table's key order (the engine's rules, from the definitions read);
// the table it consults is tcCompareTable.
extern const TcTable* tcCompareTable;
int32_t TcCompareKeys(const uint8_t* a, int32_t lengthA, const uint8_t* b, int32_t lengthB);
// The key of the record under the index, built by the key rules.
std::string TcBuildKey(const TcTable& t, const TcIndex& index, const TcRecord& record);
// Case-insensitive name comparison (A-Z folded), bytes unsigned.
int32_t TcCompareNames(const std::string& a, const std::string& b);
// A key for a problem line: printable bytes as they are, others as \xNN.
std::string TcShowKey(const std::string& key);

// The agreements of the two files.
void TcCheckFreeSpace(TcTable* t);
void TcCheckIndexKeys(TcTable* t);

#endif  // QMSTORE_TOOLS_TABLECHECK_TC_INTERNAL_H
