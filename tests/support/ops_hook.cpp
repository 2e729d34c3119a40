// The hook ahead of the file operations (ops_hook.h).
#include "test_support/ops_hook.h"

#include <utility>

namespace {

FileOps below;
std::function<void(OpsSlot)> hook;

void Before(OpsSlot slot) {
  if (hook) hook(slot);
}

int32_t HookClose(FileHandle h) {
  Before(OpsSlot::close);
  return below.close(h);
}
int32_t HookFlush(FileHandle h) {
  Before(OpsSlot::flush);
  return below.flush(h);
}
FileHandle HookCreate(const char* path) {
  Before(OpsSlot::create);
  return below.create(path);
}
int32_t HookGetSize(FileHandle h, uint32_t* size) {
  Before(OpsSlot::getSize);
  return below.getSize(h, size);
}
int32_t HookLock(FileHandle h, uint32_t offset, uint32_t length, int32_t attempts,
                 int32_t delayMs, int32_t limitMs) {
  Before(OpsSlot::lock);
  return below.lock(h, offset, length, attempts, delayMs, limitMs);
}
FileHandle HookOpen(const char* path, int32_t mode, int32_t shared) {
  Before(OpsSlot::open);
  return below.open(path, mode, shared);
}
int32_t HookReadAt(FileHandle h, uint32_t offset, uint32_t count, void* buffer) {
  Before(OpsSlot::readAt);
  return below.readAt(h, offset, count, buffer);
}
int32_t HookReadBlock(FileHandle h, uint32_t block, uint32_t size, void* buffer) {
  Before(OpsSlot::readBlock);
  return below.readBlock(h, block, size, buffer);
}
int32_t HookRemove(const char* path) {
  Before(OpsSlot::remove);
  return below.remove(path);
}
int32_t HookWriteAt(FileHandle h, uint32_t offset, uint32_t count, const void* buffer) {
  Before(OpsSlot::writeAt);
  return below.writeAt(h, offset, count, buffer);
}
int32_t HookWriteBlock(FileHandle h, uint32_t block, uint32_t size, const void* buffer) {
  Before(OpsSlot::writeBlock);
  return below.writeBlock(h, block, size, buffer);
}
int32_t HookUnlock(FileHandle h, uint32_t offset, uint32_t length) {
  Before(OpsSlot::unlock);
  return below.unlock(h, offset, length);
}

}  // namespace

OpsHookGuard::OpsHookGuard(std::function<void(OpsSlot)> before) : saved_(fileOps) {
  below = fileOps;
  hook = std::move(before);
  fileOps.close = HookClose;
  fileOps.flush = HookFlush;
  fileOps.create = HookCreate;
  fileOps.getSize = HookGetSize;
  fileOps.lock = HookLock;
  fileOps.open = HookOpen;
  fileOps.readAt = HookReadAt;
  fileOps.readBlock = HookReadBlock;
  fileOps.remove = HookRemove;
  fileOps.writeAt = HookWriteAt;
  fileOps.writeBlock = HookWriteBlock;
  fileOps.unlock = HookUnlock;
}

OpsHookGuard::~OpsHookGuard() {
  fileOps = saved_;
  hook = nullptr;
}
