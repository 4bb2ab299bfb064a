/*
 * Keeps one device identity record in the store under kKey and builds a token from it.
 * ensure_device_identity returns whatever is stored, or creates a record with a fresh UUID, equal
 * creation and last-seen times and a name taken from the platform text. The get and init paths
 * then stamp lastSeen and write it back with the non-raising write, while rename uses the raising
 * one.
 */
#include "app/device_identity.hpp"

#include <sys/utsname.h>

#include "app/store_json.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"

namespace orlinde {

namespace {

// Characters up to U+00FF become one byte each, as a browser's btoa takes
// them; any text with a character beyond that is taken as its UTF-8 bytes
// instead of failing, so every device name yields a token.
std::string token_bytes(const std::string& utf8) {
  std::string latin1;
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      latin1 += static_cast<char>(c);
      ++i;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      if (cp > 0xFF) return utf8;
      latin1 += static_cast<char>(cp);
      i += 2;
    } else {
      return utf8;
    }
  }
  return latin1;
}

}  // namespace

std::string device_name_for_platform(const std::string& platformText) {
  std::string p = ascii_lower(platformText);
  // The first match wins. Linux is skipped when the text also names Android, so "Linux armv7l
  // Android" gives "Android Device".
  if (p.find("mac") != std::string::npos) return "Mac";
  if (p.find("win") != std::string::npos) return "Windows PC";
  if (p.find("linux") != std::string::npos && p.find("android") == std::string::npos) return "Linux PC";
  if (p.find("iphone") != std::string::npos || p.find("ipad") != std::string::npos) return "iOS Device";
  if (p.find("android") != std::string::npos) return "Android Device";
  return "My Device";
}

std::string local_platform_text() {
  utsname u{};
  // On failure the text is empty, which device_name_for_platform maps to "My Device".
  if (uname(&u) != 0) return {};
  return std::string(u.sysname) + " " + u.machine;
}

DeviceIdentityService::DeviceIdentityService(LocalStore& store, std::function<int64_t()> now, std::string platformText)
    : store_(store), now_(std::move(now)), platform_(std::move(platformText)) {}

Json DeviceIdentityService::ensure_device_identity() {
  Json stored = read_json(store_, kKey, Json());
  // Any non-null stored value is returned as is, even a non-object, which is why callers check
  // is_object.
  if (!stored.is_null()) return stored;
  int64_t t = now_();
  Json identity = Json::object();
  identity["deviceId"] = uuid_v4();
  identity["createdAt"] = t;
  identity["lastSeen"] = t;
  identity["deviceName"] = device_name_for_platform(platform_);
  // Kept when the store allows; otherwise the next start makes another.
  try_write_json(store_, kKey, identity);
  return identity;
}

void DeviceIdentityService::touch_device_identity(Json& identity) {
  if (identity.is_object()) identity["lastSeen"] = now_();
  try_write_json(store_, kKey, identity);
}

std::string DeviceIdentityService::init_device_identity() {
  Json identity = ensure_device_identity();
  touch_device_identity(identity);
  // An empty id comes back when the stored value has no string deviceId.
  return identity.is_object() && identity.contains("deviceId") && identity["deviceId"].is_string()
             ? identity["deviceId"].get<std::string>()
             : std::string();
}

Json DeviceIdentityService::get_device_identity() {
  Json identity = ensure_device_identity();
  touch_device_identity(identity);
  return identity;
}

void DeviceIdentityService::rename_device(const std::string& name) {
  Json identity = ensure_device_identity();
  // A stored non-object is left alone. This write raises when the store refuses, unlike the touch.
  if (!identity.is_object()) return;
  identity["deviceName"] = name;
  identity["lastSeen"] = now_();
  write_json(store_, kKey, identity);
}

std::string DeviceIdentityService::make_device_token() {
  Json identity = get_device_identity();
  Json header = Json::object();
  header["alg"] = "HS256";
  header["typ"] = "JWT";
  int64_t iat = now_() / 1000;
  Json payload = Json::object();
  payload["deviceId"] = identity.value("deviceId", Json());
  payload["deviceName"] = identity.value("deviceName", Json());
  payload["iat"] = iat;
  // iat is in seconds, and exp lies 86400 seconds (one day) later.
  payload["exp"] = iat + 86400;
  // Invalid UTF-8 in the name is replaced instead of raising while dumping.
  auto dump = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
  std::string h = base64_encode(token_bytes(dump(header)));
  std::string p = base64_encode(token_bytes(dump(payload)));
  std::string s = base64_encode(h + "." + p + "." + kSignaturePlaceholder);
  return h + "." + p + "." + s;
}

}  // namespace orlinde
