// The error registers of every layer, in one place: what each layer records
// of the failure it saw last, one keeper that puts them all back after a
// clean-up, and one note of a routine's first failure.
//
// Each layer writes only its own group, through its own setters (FileOpsFail,
// BtFail, TblFail, ...), and names its fields with its own short names
// (lastPlatformError, cacheError, idxErrorClass, idxErrorCode,
// idxCurrentOperation, tblLastError). The count of full-disk failures is not
// a register: it only ever grows, and nothing puts it back.
#ifndef QMSTORE_STORAGE_ERROR_REGISTERS_H
#define QMSTORE_STORAGE_ERROR_REGISTERS_H

#include <cstdint>

// The storage layer's registers.
struct StorageErrorRegisters {
  int32_t platformError;  // the system's code of the last failing file operation
  int32_t cacheError;     // the page cache's kCacheErr* code
};

// The keyed-file registers, shared by the tree and the keyed-file manager.
struct IndexErrorRegisters {
  int32_t errorClass;  // kCls*: the step that failed
  uint32_t errorCode;  // kErr* (or the warning kWarnEntryMoved)
  int32_t operation;   // kOp*: the manager's operation running or run last
};

// The table engine's register.
struct TableErrorRegisters {
  int32_t lastError;  // kTblErr*
};

struct ErrorRegisters {
  StorageErrorRegisters storage;
  IndexErrorRegisters index;
  TableErrorRegisters table;
};

// The registers, process-wide.
extern ErrorRegisters errorRegisters;

// Keeps every register as it stands when made and puts them all back when
// it goes: a clean-up after a failure (closing, undoing, unlocking) then
// cannot replace the failure being reported. Forget() lets whatever the
// clean-up recorded stand instead (its own failure is the one reported); a
// keeper made inactive puts nothing back.
class ErrorKeeper {
 public:
  explicit ErrorKeeper(bool active = true) : saved_(errorRegisters), active_(active) {}
  ~ErrorKeeper() {
    if (active_) errorRegisters = saved_;
  }
  void Forget() { active_ = false; }
  ErrorKeeper(const ErrorKeeper&) = delete;
  ErrorKeeper& operator=(const ErrorKeeper&) = delete;

 private:
  ErrorRegisters saved_;
  bool active_;
};

// The failure of a routine that goes on after failing (releasing what it
// holds, closing every part): Remember() after each failed step keeps the
// registers of the first one (RememberLatest() those of the latest), and
// Result() puts them back as the routine's own.
class FailureNote {
 public:
  void Remember() {
    if (!failed_) RememberLatest();
  }
  void RememberLatest() {
    failed_ = true;
    registers_ = errorRegisters;
  }
  bool Failed() const { return failed_; }
  // The registers remembered (meaningful once Failed()).
  const ErrorRegisters& Registers() const { return registers_; }
  // -1 with the remembered registers put back, or 1 leaving them alone.
  int32_t Result() const;

 private:
  bool failed_ = false;
  ErrorRegisters registers_ = {};
};

#endif  // QMSTORE_STORAGE_ERROR_REGISTERS_H
