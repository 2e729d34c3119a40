// The list routines for registries: singly linked lists whose items begin with
// their next link, reached through the address of a head variable.
#include "storage/list.h"

namespace {

// An item as the routines see it: only its leading next link.
struct ListItem {
  ListItem* next;
};

ListItem** HeadOf(void* head) { return static_cast<ListItem**>(head); }

}  // namespace

void ListPush(void* head, void* item) {
  if (head == nullptr || item == nullptr) return;
  ListItem* entry = static_cast<ListItem*>(item);
  entry->next = *HeadOf(head);
  *HeadOf(head) = entry;
}

int32_t ListContains(void* head, const void* item) {
  if (head == nullptr || item == nullptr) return 0;
  for (const ListItem* entry = *HeadOf(head); entry != nullptr; entry = entry->next) {
    if (entry == item) return 1;
  }
  return 0;
}

int32_t ListRemove(void* head, void* item) {
  if (head == nullptr || item == nullptr) return 0;
  for (ListItem** link = HeadOf(head); *link != nullptr; link = &(*link)->next) {
    if (*link == item) {
      ListItem* entry = *link;
      *link = entry->next;
      entry->next = nullptr;
      return 1;
    }
  }
  return 0;
}
