// List routines for singly linked lists whose items begin with their next link.
// `head` is the address of the head variable (for example `&openFiles`).
#ifndef QMSTORE_STORAGE_LIST_H
#define QMSTORE_STORAGE_LIST_H

#include <cstdint>

void ListPush(void* head, void* item);
int32_t ListContains(void* head, const void* item);
int32_t ListRemove(void* head, void* item);

#endif  // QMSTORE_STORAGE_LIST_H
