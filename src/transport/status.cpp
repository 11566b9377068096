#include "transport/status.hpp"

namespace qor::transport {

Status to_status(base::DeadlineError error) {
  switch (error) {
    case base::DeadlineError::Exceeded:
      return {status_code::kDeadlineExceeded, "operation deadline exceeded"};
    case base::DeadlineError::Overflow:
      return {status_code::kInvalidArgument, "operation deadline overflow"};
    case base::DeadlineError::ClockBeforeEpoch:
      return {status_code::kInternal, "system clock before epoch"};
  }
  return {status_code::kInternal, "system clock before epoch"};
}

}  // namespace qor::transport
