/*
 * Turns exceptions into the page's error record: an `Error` writes its name, message, code and
 * subclass fields, and any other exception becomes a generic record coded INTERNAL.
 */
#include "platform/error.hpp"

namespace orlinde {

Json Error::toJson() const {
  Json out = Json::object();
  out["name"] = name();
  out["message"] = what();
  out["code"] = code_;
  addFields(out);
  return out;
}

Json error_to_json(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    return err.toJson();
  } catch (const std::exception& err) {
    return Json{{"name", "Error"}, {"message", err.what()}, {"code", "INTERNAL"}};
  } catch (...) {
    return Json{{"name", "Error"}, {"message", "unknown error"}, {"code", "INTERNAL"}};
  }
}

}  // namespace orlinde
