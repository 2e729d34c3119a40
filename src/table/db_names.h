// Name lists of the table class: the comparison every field and index name
// lookup uses, the in-place sort of a list of names and the search for the
// first of equal names in a sorted list. Internal to the table class (its
// tests use it too).
#ifndef QMSTORE_TABLE_DB_NAMES_H
#define QMSTORE_TABLE_DB_NAMES_H

#include <cstdint>

// Byte by byte after folding A-Z to a-z, bytes unsigned: negative, zero or
// positive.
int32_t DbCompareNames(const char* a, const char* b);

// Sorts the first n entries of the list in place (quicksort on the middle
// element). Equal names end in no particular order.
void DbSortNames(char** list, int32_t n);

// Position of the first (lowest) entry equal to the name in a list of n
// entries sorted by DbCompareNames, or -1 (also for an empty list).
int32_t DbFindFirstName(const char* name, char* const* list, int32_t n);

#endif  // QMSTORE_TABLE_DB_NAMES_H
