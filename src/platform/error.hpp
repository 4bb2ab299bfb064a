// Typed failures. Every service error derives from `Error`: a message for the
// log (and the user, where no catalog text exists), a machine code, and
// whatever fields the failure names. The bridge turns an `Error` into
// `{name, message, code, params?, ...}` for the page, which shows the catalog
// text "errors.<code>" (or "errors.<code>.<params.reason>") in its own
// language with the params and fields filled in.
// Thread: any.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/json.hpp"

namespace orlinde {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::string code = {}, Json params = Json::object())
      : std::runtime_error(message), code_(std::move(code)), params_(std::move(params)) {}

  const std::string& code() const { return code_; }
  // The values the catalog text of the code is filled with.
  const Json& params() const { return params_; }
  // The error's type name as the page sees it ("SafetyDeniedError", ...).
  virtual std::string name() const { return "Error"; }
  // Adds the type-specific fields (httpStatus, resource, filePath, ...).
  virtual void addFields(Json& out) const { (void)out; }

  Json toJson() const;

 private:
  std::string code_;
  Json params_;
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
