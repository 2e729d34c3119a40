// The error registers of every layer.
#include "storage/error_registers.h"

#include "storage/file_ops.h"

ErrorRegisters errorRegisters = {};

int32_t FailureNote::Result() const {
  if (!failed_) return kOpsSuccess;
  errorRegisters = registers_;
  return kOpsFailure;
}
