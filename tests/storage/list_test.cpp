// The registry list routines over items that begin with their next link.
#include <gtest/gtest.h>

#include <vector>

#include "storage/storage.h"

namespace {

// Builds one chain of stack items, then takes it apart through the same head pointer, comparing
// the values left after each removal.
struct Item {
  Item* next;
  int value;
};

std::vector<int> Values(const Item* head) {
  std::vector<int> values;
  for (; head != nullptr; head = head->next) values.push_back(head->value);
  return values;
}

TEST(ListTest, PushContainsAndRemove) {
  Item a{nullptr, 1}, b{nullptr, 2}, c{nullptr, 3}, stranger{nullptr, 9};
  Item* head = nullptr;
  EXPECT_EQ(ListContains(&head, &a), 0);
  EXPECT_EQ(ListRemove(&head, &a), 0);
  ListPush(&head, &a);
  ListPush(&head, &b);
  ListPush(&head, &c);
  // Each push goes in front of the head, so pushing 1, 2, 3 reads back as 3, 2, 1.
  EXPECT_EQ(Values(head), (std::vector<int>{3, 2, 1}));
  for (Item* item : {&a, &b, &c}) EXPECT_EQ(ListContains(&head, item), 1);
  EXPECT_EQ(ListContains(&head, &stranger), 0);
  EXPECT_EQ(ListContains(&head, nullptr), 0);

  struct Case {
    Item* item;
    int32_t result;
    std::vector<int> left;
  };
  // The rows share one list, so their order matters: each starts from what the row above left.
  const Case cases[] = {
      {&stranger, 0, {3, 2, 1}},
      {nullptr, 0, {3, 2, 1}},
      {&b, 1, {3, 1}},  // middle
      {&b, 0, {3, 1}},  // not there any more
      {&c, 1, {1}},     // head
      {&a, 1, {}},      // last one
  };
  for (const Case& c : cases) {
    const int32_t result = ListRemove(&head, c.item);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Values(head), c.left);
    // The guard also keeps the null row from being dereferenced. A removed item must lose its
    // link: b pointed to a until then.
    if (result == 1) {
      EXPECT_EQ(c.item->next, nullptr);
    }
  }
  EXPECT_EQ(head, nullptr);
}

}  // namespace
