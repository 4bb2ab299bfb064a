// Typed failures. Every service error derives from `Error`: a message for the
// user, a machine code, and whatever fields the failure names. The bridge turns
// an `Error` into `{name, message, code, ...}` for the page.
// Thread: any.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/json.hpp"

namespace orlinde {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::string code = {})
      : std::runtime_error(message), code_(std::move(code)) {}

  const std::string& code() const { return code_; }
  // The error's type name as the page sees it ("SafetyDeniedError", ...).
  virtual std::string name() const { return "Error"; }
  // Adds the type-specific fields (httpStatus, resource, filePath, ...).
  virtual void addFields(Json& out) const { (void)out; }

  Json toJson() const;

 private:
  std::string code_;
};

// Raised at `co_await` when the awaited operation was cancelled.
class CancelledError : public Error {
 public:
  CancelledError() : Error("操作已取消", "CANCELLED") {}
  std::string name() const override { return "CancelledError"; }
};

// Converts any exception into the page's error record.
Json error_to_json(std::exception_ptr e);

}  // namespace orlinde
