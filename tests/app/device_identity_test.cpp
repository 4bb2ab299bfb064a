/*
 * Tests the device identity service against an in-memory store, with a clock that the fixture
 * controls. A record is created once and afterwards only its lastSeen changes. An unreadable
 * record is replaced, and device names come from platform text. Tokens are three dot-joined base64
 * parts, and the last part decodes to the first two plus a placeholder signature.
 */
#include "app/device_identity.hpp"

#include <gtest/gtest.h>

#include "app/store_json.hpp"

namespace orlinde {
namespace {

// Decodes standard base64 by shifting six bits per character into val and emitting a byte whenever
// eight or more are pending. Because bits starts at -8, the first byte comes out after the second
// character. Decoding stops at the first '=' pad.
std::string b64decode(const std::string& in) {
  static const std::string tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    if (c == '=') break;
    val = (val << 6) + static_cast<int>(tbl.find(c));
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

struct Fixture {
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  int64_t now = 1'714'521'600'000;
  // The clock lambda captures this, so a test that changes now moves the time the service sees.
  DeviceIdentityService svc{*store, [this] { return now; }, "Mozilla/5.0 (X11; Linux x86_64)"};
  Json stored() { return read_json(*store, DeviceIdentityService::kKey, Json()); }
};

TEST(DeviceIdentity, CreatedOnceThenOnlyTouched) {
  Fixture f;
  std::string id = f.svc.init_device_identity();
  ASSERT_EQ(id.size(), 36u);
  // In a canonical 8-4-4-4-12 version-4 UUID, index 14 is the version digit and index 19 holds the
  // variant, one of 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  Json rec = f.stored();
  EXPECT_EQ(rec["createdAt"], rec["lastSeen"]);
  EXPECT_EQ(rec["deviceName"], "Linux PC");
  // Keys are compared in stored order, so the record's key order is part of what is checked.
  EXPECT_EQ(std::vector<std::string>({"deviceId", "createdAt", "lastSeen", "deviceName"}),
            [&] { std::vector<std::string> k; for (auto it = rec.begin(); it != rec.end(); ++it) k.push_back(it.key()); return k; }());

  f.now += 5000;
  EXPECT_EQ(f.svc.init_device_identity(), id);
  EXPECT_EQ(f.stored()["lastSeen"], f.now);
  EXPECT_EQ(f.stored()["createdAt"], f.now - 5000);

  f.svc.rename_device("工作站");
  rec = f.stored();
  EXPECT_EQ(rec["deviceName"], "工作站");
  EXPECT_EQ(rec["deviceId"], id);
}

TEST(DeviceIdentity, UnreadableRecordReplacedButEmptyObjectKept) {
  Fixture f;
  f.store->setItem(DeviceIdentityService::kKey, "not json");
  std::string id = f.svc.init_device_identity();
  EXPECT_EQ(id.size(), 36u);
  f.store->setItem(DeviceIdentityService::kKey, "{}");
  // An empty object parses, so it is kept rather than replaced: no id comes back and only lastSeen
  // is added.
  EXPECT_EQ(f.svc.init_device_identity(), "");
  EXPECT_EQ(f.stored(), (Json{{"lastSeen", f.now}}));
}

TEST(DeviceIdentity, NameFromPlatformText) {
  struct {
    const char* text;
    const char* name;
  } cases[] = {{"Macintosh; Intel Mac OS X", "Mac"},     {"Windows NT 10.0", "Windows PC"},
               {"X11; Linux x86_64", "Linux PC"},        {"Linux; Android 14", "Android Device"},
               {"iPhone; CPU iPhone OS 17 like Mac OS X", "Mac"},         {"CrOS", "My Device"},
               {"", "My Device"},                        {"iPad", "iOS Device"}};
  for (const auto& c : cases) EXPECT_EQ(device_name_for_platform(c.text), c.name) << c.text;
}

TEST(DeviceIdentity, TokenClaimsAndEncodings) {
  Fixture f;
  f.svc.init_device_identity();
  std::string token = f.svc.make_device_token();
  auto d1 = token.find('.'), d2 = token.find('.', d1 + 1);
  ASSERT_NE(d2, std::string::npos);
  EXPECT_EQ(b64decode(token.substr(0, d1)), R"({"alg":"HS256","typ":"JWT"})");
  Json payload = Json::parse(b64decode(token.substr(d1 + 1, d2 - d1 - 1)));
  // iat and exp are in seconds, derived from now in milliseconds, and exp lies 86400 seconds after
  // iat.
  EXPECT_EQ(payload["iat"], f.now / 1000);
  EXPECT_EQ(payload["exp"], f.now / 1000 + 86400);
  EXPECT_EQ(b64decode(token.substr(d2 + 1)),
            token.substr(0, d2) + "." + DeviceIdentityService::kSignaturePlaceholder);

  // Latin-1 names keep their one-byte form; names beyond U+00FF are UTF-8.
  f.svc.rename_device("Café");
  token = f.svc.make_device_token();
  d1 = token.find('.');
  d2 = token.find('.', d1 + 1);
  EXPECT_NE(b64decode(token.substr(d1 + 1, d2 - d1 - 1)).find("Caf\xE9\""), std::string::npos);
  f.svc.rename_device("我的电脑");
  token = f.svc.make_device_token();
  d1 = token.find('.');
  d2 = token.find('.', d1 + 1);
  EXPECT_EQ(Json::parse(b64decode(token.substr(d1 + 1, d2 - d1 - 1)))["deviceName"], "我的电脑");
}

}  // namespace
}  // namespace orlinde
