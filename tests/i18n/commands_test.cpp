/*
 * Tests the three locale bridge commands against a real Catalog. The fixture collects every
 * handler that i18n_commands returns, keyed by name, and records each locale-change event that
 * forward_locale_changes emits. call() runs one handler to completion on a ManualLoop. The tests
 * cover reading and switching the locale, rejecting bad arguments with no side effects, and the
 * shape of the catalogs reply.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "i18n/commands.hpp"
#include "platform/manual_loop.hpp"

namespace orlinde {
namespace {

class I18nCommandsTest : public ::testing::Test {
 protected:
  I18nCommandsTest() {
    // A later entry with the same name would overwrite an earlier one, so the size check of 3
    // below also catches duplicate names.
    for (auto& command : i18n_commands(catalog)) handlers[command.name] = command.handler;
    // This is registered once the handlers are collected. From then on, every locale change lands
    // in events as an {event, payload} object, whether it comes through a command or directly on
    // the catalog.
    forward_locale_changes(catalog, [this](const std::string& event, const Json& payload) {
      events.push_back(Json{{"event", event}, {"payload", payload}});
    });
  }

  // The handlers finish without suspending; the loop only has to run them.
  Json call(const std::string& name, Json args = Json::object()) {
    Json value;
    std::exception_ptr error;
    bool done = false;
    // The completion callback stores whatever exception pointer it receives and sets done, which
    // is the condition runUntil polls.
    spawn(
        [&]() -> Task<void> { value = co_await handlers.at(name)(std::move(args)); }(),
        [&](std::exception_ptr e) {
          error = e;
          done = true;
        });
    // The five-second cap stops a handler that never finishes from hanging the test. On timeout
    // the expectation fails and value is returned still default.
    EXPECT_TRUE(loop.runUntil([&] { return done; }, std::chrono::seconds(5)));
    // Rethrowing lets tests catch the handler's typed errors, as SetLocaleRejectsBadArguments
    // does.
    if (error) std::rethrow_exception(error);
    return value;
  }

  ManualLoop loop;
  Catalog catalog;
  std::map<std::string, Bridge::Handler> handlers;
  std::vector<Json> events;
};

TEST_F(I18nCommandsTest, GetAndSetLocaleAnnounceTheChange) {
  EXPECT_EQ(handlers.size(), 3u);
  // The fixture's fresh Catalog starts at zh-CN.
  EXPECT_EQ(call("i18n.getLocale"), Json({{"locale", "zh-CN"}}));
  EXPECT_EQ(call("i18n.setLocale", {{"locale", "en"}}), Json({{"locale", "en"}}));
  EXPECT_EQ(catalog.current_locale(), "en");
  EXPECT_EQ(call("i18n.getLocale"), Json({{"locale", "en"}}));
  call("i18n.setLocale", {{"locale", "en"}});  // unchanged: no event
  catalog.set_locale("zh-CN");                   // changes made elsewhere are announced too
  // There are only two events: the first setLocale to en and the direct switch back to zh-CN. The
  // getLocale calls and the repeated en produce none.
  EXPECT_EQ(events, (std::vector<Json>{
                        Json::parse(R"({"event": "i18n.localeChanged", "payload": {"locale": "en"}})"),
                        Json::parse(R"({"event": "i18n.localeChanged", "payload": {"locale": "zh-CN"}})"),
                    }));
}

TEST_F(I18nCommandsTest, SetLocaleRejectsBadArguments) {
  // A missing key, an unsupported locale, a non-string value, an array and null must each raise
  // UnsupportedLocaleError. Any other exception type escapes the catch and fails the test.
  for (Json args : {Json::object(), Json{{"locale", "fr"}}, Json{{"locale", 1}}, Json::array(), Json()}) {
    try {
      call("i18n.setLocale", args);
      ADD_FAILURE() << "accepted " << args.dump();
    } catch (const UnsupportedLocaleError& e) {
      EXPECT_EQ(e.code(), "UNSUPPORTED_LOCALE") << args.dump();
    }
  }
  // Rejected calls leave the locale untouched and emit nothing.
  EXPECT_EQ(catalog.current_locale(), "zh-CN");
  EXPECT_TRUE(events.empty());
}

TEST_F(I18nCommandsTest, CatalogsHoldBothTrees) {
  Json both = call("i18n.catalogs");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both["zh-CN"], builtin_catalog("zh-CN"));
  EXPECT_EQ(both["en"], builtin_catalog("en"));
  // Spot-checks one en string, whose {n} placeholder is returned unformatted.
  EXPECT_EQ(both["en"]["chat"]["minutesAgo"], "{n} min ago");
}

}  // namespace
}  // namespace orlinde
