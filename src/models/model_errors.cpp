#include "models/model_errors.hpp"

namespace orlinde {

DeepSeekApiError deepseek_error_for_status(int status) {
  if (status == 401 || status == 403) return {"API Key 无效或权限不足", "INVALID_API_KEY", status};
  if (status == 429) return {"请求过于频繁，请稍后重试", "RATE_LIMITED", status};
  if (status == 500 || status == 502 || status == 503) return {"DeepSeek 服务暂时不可用", "SERVER_ERROR", status};
  if (status >= 400 && status <= 499) {
    return {"请求错误 (HTTP " + std::to_string(status) + ")", "CLIENT_ERROR", status};
  }
  return {"服务错误 (HTTP " + std::to_string(status) + ")", "SERVER_ERROR", status};
}

}  // namespace orlinde
