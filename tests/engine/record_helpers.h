// Looks at a table's records and index entries for the index, record, copy
// and failure-path tests: rows read through an index, the raw entries of a
// keyed index, and a consistency check of the whole table (slots, free
// space, and every keyed index against the live records).
#ifndef QMSTORE_TESTS_ENGINE_RECORD_HELPERS_H
#define QMSTORE_TESTS_ENGINE_RECORD_HELPERS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_internal.h"

namespace rows {

// One record as the tests see it: each field's stored bytes (text without
// its zero byte, fixed fields as their raw bytes).
using Row = std::vector<std::string>;

// The table's Physical Index (null when it has none).
TableIndex* Physical(TableHandle* table);

// Reads the current record of the index with TblRead; *result gets its result.
Row Read(TableHandle* table, TableIndex* index, int32_t* result = nullptr);

// Every record in the index's order, from TblFirst on (at most `bound`).
std::vector<Row> Walk(TableHandle* table, TableIndex* index, size_t bound = 100000);

// The text fields of rows, one string per row (fields joined by "|").
std::vector<std::string> Joined(const std::vector<Row>& rows);

// The entries of a keyed index as (key bytes, position), in the file's order,
// through its own cursor: the cursor is moved, so the index's position is
// lost (TblFirst or TblSeek it again).
std::vector<std::pair<std::string, int32_t>> Entries(TableHandle* table, TableIndex* index);

// Positions of the live records, in file order (from the data file's bytes).
std::vector<int32_t> LivePositions(TableHandle* table);

// What is wrong with the table, or "" when nothing is: the slots tile the
// data file; the free-space entries are exactly the free blocks; every entry
// of every keyed index points at a live record, and its key equals (in the
// key order) the key built from that record; unique indexes hold no equal
// keys; and, with `complete`, every live record has its entry in every keyed
// index. Moves every keyed index's cursor.
std::string Check(TableHandle* table, bool complete = true);
// The index part of Check alone: entries against live records.
std::string CheckEntries(TableHandle* table, bool complete = true);

}  // namespace rows

#endif  // QMSTORE_TESTS_ENGINE_RECORD_HELPERS_H
