// The host window link: publishing the window, the menu part, the watcher's
// notifications and QuitApp, as the portable code drives the host link.
#include <gtest/gtest.h>

#include "notes/notes_internal.h"
#include "notes_fixture.h"

namespace {

class NotesLinkTest : public NotesTest {
 protected:
  void SetUp() override {
    NotesTest::SetUp();
    ASSERT_TRUE(NotesProcessAttach());
    ASSERT_NE(host.watcherCallback, nullptr);
  }
  void TearDown() override {
    NotesProcessDetach();
    NotesTest::TearDown();
  }
};

TEST_F(NotesLinkTest, SetHandlePublishesTheWindowAndReturnsTheMenuResult) {
  // The value 0x11223344 in memory order, then the byte sum 0xAA.
  host.menuResult = 7;
  EXPECT_EQ(SetHandle(FakeWindow(0x11223344)), 7);
  EXPECT_EQ(host.Profile("QMSTORE", "IPC"), "44332211AA");
  ASSERT_EQ(host.menuWindows.size(), 1u);
  EXPECT_EQ(host.menuWindows[0], FakeWindow(0x11223344));

  // Another window replaces it, and the menu part runs again.
  host.menuResult = 0;
  EXPECT_EQ(SetHandle(FakeWindow(0x01FF)), 0);
  EXPECT_EQ(host.Profile("QMSTORE", "IPC"), "FF01000000");
  EXPECT_EQ(host.menuWindows.size(), 2u);
  EXPECT_EQ(NotesHostWindow(), FakeWindow(0x01FF));
}

TEST_F(NotesLinkTest, ChangesReachTheWindowOnlyWhileThereIsOne) {
  host.watcherCallback();  // before SetHandle: lost
  EXPECT_TRUE(host.notified.empty());
  SetHandle(FakeWindow(5));
  host.watcherCallback();
  host.watcherCallback();
  EXPECT_EQ(host.notified, (std::vector<QmWindowHandle>{FakeWindow(5), FakeWindow(5)}));

  NotesProcessDetach();
  EXPECT_EQ(NotesHostWindow(), kNoHostWindow);
  EXPECT_EQ(host.Profile("QMSTORE", "IPC"), "0000000000");
  host.watcherCallback();
  EXPECT_EQ(host.notified.size(), 2u);
  // Detach again in TearDown is harmless.
}

TEST_F(NotesLinkTest, SetHandleLinksTheWindowAndWatchFailuresReachIt) {
  ASSERT_NE(host.watchFailureCallback, nullptr);
  host.watchFailureCallback(2);  // before SetHandle: lost
  EXPECT_TRUE(host.notices.empty());
  SetHandle(FakeWindow(9));
  EXPECT_EQ(host.linkedWindows, std::vector<QmWindowHandle>{FakeWindow(9)});
  host.watcherCallback();
  host.watchFailureCallback(28);
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{kChangeNotice, 0},
                                                               {kWatchFailedNotice, 28}};
  EXPECT_EQ(host.notices, expected);
}

TEST_F(NotesLinkTest, QuitAppStopsTheWatcherAndReturnsItsResult) {
  host.stopResult = 1;
  EXPECT_EQ(QuitApp(), 1);
  host.stopResult = 0;
  EXPECT_EQ(QuitApp(), 0);
  EXPECT_EQ(host.watcherStops, 2);
  // The store is not touched.
  EXPECT_TRUE(notesTable.IsOpen());
}

}  // namespace
