// Early-return helpers for absl::Status and absl::StatusOr, the project's error values.
#pragma once

#include "absl/status/status.h"
#include "absl/status/statusor.h"

#define AGENT_STATUS_CONCAT_INNER(a, b) a##b
#define AGENT_STATUS_CONCAT(a, b) AGENT_STATUS_CONCAT_INNER(a, b)

// Returns the status of `expr` from the calling function when it is not OK.
#define RETURN_IF_ERROR(expr)                                         \
  do {                                                                \
    if (absl::Status status_ = (expr); !status_.ok()) return status_; \
  } while (false)

// `ASSIGN_OR_RETURN(auto x, Compute());` assigns the value of a StatusOr or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  AGENT_ASSIGN_OR_RETURN_IMPL(AGENT_STATUS_CONCAT(status_or_, __LINE__), lhs, expr)
#define AGENT_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                \
  if (!tmp.ok()) return std::move(tmp).status();    \
  lhs = std::move(tmp).value()
