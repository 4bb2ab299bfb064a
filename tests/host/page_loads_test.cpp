/*
 * Tests that a reply guarded before a page commit is dropped once a later commit replaces that
 * page, and that page ids are accepted only as short plain tokens.
 */
#include "host/desktop/page_loads.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace orlinde;

namespace {

TEST(PageLoads, AReplyForAPageThatHasGoneIsDropped) {
  PageLoads loads;
  loads.committed();
  std::vector<std::string> delivered;
  auto sink = [&](std::string r) { delivered.push_back(std::move(r)); };
  auto early = loads.guard(sink);
  early("first");  // same page: delivered
  auto slow = loads.guard(sink);
  // The new commit makes slow stale, so its reply is dropped, while fresh, guarded after this
  // commit, still delivers.
  loads.committed();  // reload
  auto fresh = loads.guard(sink);
  slow("stale");
  fresh("current");
  EXPECT_EQ(delivered, (std::vector<std::string>{"first", "current"}));
}

TEST(PageLoads, PageIdsAreShortPlainTokens) {
  EXPECT_EQ(valid_page_id("1b4e28ba-2fa1-11d2-883f-0016d3cca427"), "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("a b"), std::string("x\");alert(1)//"),
                          std::string("ü"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(valid_page_id(bad)) << bad;
  }
}

}  // namespace
