#include "platform/json_object.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace orlinde {
namespace {

// Member names of `j`, in order.
std::vector<std::string> names(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Random inserts, overwrites, lookups and erasures on objects that grow past
// the size where the hashed index takes over and shrink back below it,
// checked step by step against a plain ordered list of pairs.
TEST(JsonObject, BehavesAsAnOrderedListAtEverySize) {
  std::mt19937 rng(42);
  for (int round = 0; round < 20; ++round) {
    Json j = Json::object();
    std::vector<std::pair<std::string, int>> model;
    const int keys = round % 2 ? 40 : 400;  // few keys: many collisions of names, many erasures hit
    for (int step = 0; step < 3000; ++step) {
      std::string name = "k" + std::to_string(rng() % keys);
      auto at = std::find_if(model.begin(), model.end(), [&](const auto& p) { return p.first == name; });
      switch (rng() % 8) {
        case 0:
        case 1: {  // erase by name
          size_t erased = j.erase(name);
          ASSERT_EQ(erased, at == model.end() ? 0u : 1u) << step;
          if (at != model.end()) model.erase(at);
          break;
        }
        case 2: {  // erase a range through iterators
          if (model.size() < 3) break;
          size_t from = rng() % (model.size() - 2);
          auto& obj = j.get_ref<Json::object_t&>();
          obj.erase(obj.begin() + static_cast<long>(from), obj.begin() + static_cast<long>(from + 2));
          model.erase(model.begin() + static_cast<long>(from), model.begin() + static_cast<long>(from + 2));
          break;
        }
        case 3:  // copy, then go on with the copy
          j = Json(j);
          break;
        default:  // insert or overwrite: the member keeps its place
          j[name] = step;
          if (at == model.end()) {
            model.emplace_back(name, step);
          } else {
            at->second = step;
          }
      }
      // Every name answers from its place; an absent one is absent.
      ASSERT_EQ(j.size(), model.size()) << step;
      std::string probe = "k" + std::to_string(rng() % keys);
      auto expected = std::find_if(model.begin(), model.end(), [&](const auto& p) { return p.first == probe; });
      ASSERT_EQ(j.contains(probe), expected != model.end()) << step << " " << probe;
      if (expected != model.end()) ASSERT_EQ(j[probe], expected->second) << step;
    }
    std::vector<std::string> order;
    for (const auto& p : model) {
      order.push_back(p.first);
      ASSERT_EQ(j.at(p.first), p.second);
    }
    EXPECT_EQ(names(j), order);
  }
}

TEST(JsonObject, ParsesManyMembersInOrderAndFindsEachByName) {
  std::string text = "{";
  for (int i = 0; i < 100000; ++i) text += (i ? ",\"" : "\"") + std::to_string(99999 - i) + "\":" + std::to_string(i);
  text += ",\"5\":\"again\"}";  // a repeated name keeps its place and takes the last value
  auto j = parse_json(text);
  ASSERT_TRUE(j);
  ASSERT_EQ(j->size(), 100000u);
  EXPECT_EQ(j->begin().key(), "99999");
  EXPECT_EQ((*j)["0"], 99999);
  EXPECT_EQ((*j)["5"], "again");
  EXPECT_EQ(std::prev(j->end()).key(), "0");
  EXPECT_FALSE(j->contains("100000"));
  // Lookups by other string types; order decides equality, as before.
  EXPECT_EQ(j->find(std::string_view("77"))->get<int>(), 99999 - 77);
  EXPECT_EQ(j->count("abc"), 0u);
  EXPECT_NE(Json::parse(R"({"a":1,"b":2})"), Json::parse(R"({"b":2,"a":1})"));
  EXPECT_EQ(Json::parse(R"({"a":1,"b":2})"), Json({{"a", 1}, {"b", 2}}));
}

}  // namespace
}  // namespace orlinde
