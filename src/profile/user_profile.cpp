/*
 * Converts UserProfile to and from its stored JSON object. to_json writes each known member under
 * its own key, adds userEdits only when present, and then copies each entry of extra.
 * user_profile_from_json reads the same keys back and keeps the default for a missing or mistyped
 * member. It collects every key not in kKnown into extra, so members this code does not know
 * survive a read followed by a write. The helpers in the anonymous namespace read one value type
 * each and return a default for a wrong type instead of throwing.
 */
#include "profile/user_profile.hpp"

#include <ctime>

namespace orlinde {

namespace {

// Copies the strings into a JSON array in order; an empty list gives [], never null.
Json strings(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Keeps only the string elements, in order: ["a", 3, "b"] gives {"a", "b"}. A non-array, including
// a missing member read as null, gives an empty list.
std::vector<std::string> strings_from(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Gives an empty string when the key is missing or its value is not a string, so a number stored
// under "role" reads as "".
std::string text_of(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only integer JSON numbers count: 12 reads as 12, while 12.0 or "12" read as 0.
int64_t int_of(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Lists every key that to_json writes. A name missing here would also be copied into extra, and
// to_json writes that copy last, so it would replace the value built from the struct.
const char* const kKnown[] = {"industry",       "role",          "techStack",     "bottlenecks",
                              "repetitiveWork", "gaps",          "recommendedSkills",
                              "recommendedAgents", "recommendedTools", "scannedDir", "totalFiles",
                              "fileTypeStats",  "projectTypes",  "detectedTools", "scannedAt",
                              "confirmed",      "userEdits"};

}  // namespace

Json to_json(const UserProfile& p) {
  Json out = Json::object();
  out["industry"] = p.industry;
  out["role"] = p.role;
  out["techStack"] = strings(p.techStack);
  out["bottlenecks"] = strings(p.bottlenecks);
  out["repetitiveWork"] = strings(p.repetitiveWork);
  out["gaps"] = strings(p.gaps);
  Json skills = Json::array();
  for (const auto& s : p.recommendedSkills)
    skills.push_back(Json{{"id", s.id},
                          {"name", s.name},
                          {"description", s.description},
                          {"reason", s.reason},
                          {"priority", s.priority}});
  out["recommendedSkills"] = std::move(skills);
  out["recommendedAgents"] = strings(p.recommendedAgents);
  out["recommendedTools"] = strings(p.recommendedTools);
  out["scannedDir"] = p.scannedDir;
  out["totalFiles"] = p.totalFiles;
  Json stats = Json::array();
  for (const auto& s : p.fileTypeStats)
    stats.push_back(Json{{"extension", s.extension}, {"count", s.count}, {"category", s.category}});
  out["fileTypeStats"] = std::move(stats);
  Json types = Json::array();
  for (const auto& t : p.projectTypes)
    types.push_back(Json{{"type", t.type}, {"confidence", t.confidence}, {"indicators", strings(t.indicators)}});
  out["projectTypes"] = std::move(types);
  Json tools = Json::array();
  for (const auto& t : p.detectedTools)
    tools.push_back(Json{{"name", t.name}, {"detected", t.detected}, {"category", t.category}});
  out["detectedTools"] = std::move(tools);
  out["scannedAt"] = p.scannedAt;
  out["confirmed"] = p.confirmed;
  // When userEdits is absent the key is left out entirely, not written as null.
  if (p.userEdits) out["userEdits"] = *p.userEdits;
  // Extra entries are written last, so one whose name matches a known key replaces the value set
  // above.
  for (const auto& [k, v] : p.extra.items()) out[k] = v;
  return out;
}

UserProfile user_profile_from_json(const Json& o) {
  UserProfile p;
  // Anything but an object (null, an array, a string) gives a default-constructed profile with an
  // empty extra.
  if (!o.is_object()) return p;
  p.industry = text_of(o, "industry");
  p.role = text_of(o, "role");
  p.techStack = strings_from(o.value("techStack", Json()));
  p.bottlenecks = strings_from(o.value("bottlenecks", Json()));
  p.repetitiveWork = strings_from(o.value("repetitiveWork", Json()));
  p.gaps = strings_from(o.value("gaps", Json()));
  if (auto it = o.find("recommendedSkills"); it != o.end() && it->is_array())
    for (const auto& s : *it)
      if (s.is_object())
        p.recommendedSkills.push_back({text_of(s, "id"), text_of(s, "name"), text_of(s, "description"),
                                       text_of(s, "reason"), text_of(s, "priority")});
  p.recommendedAgents = strings_from(o.value("recommendedAgents", Json()));
  p.recommendedTools = strings_from(o.value("recommendedTools", Json()));
  p.scannedDir = text_of(o, "scannedDir");
  p.totalFiles = int_of(o, "totalFiles");
  if (auto it = o.find("fileTypeStats"); it != o.end() && it->is_array())
    for (const auto& s : *it)
      if (s.is_object()) p.fileTypeStats.push_back({text_of(s, "extension"), int_of(s, "count"), text_of(s, "category")});
  if (auto it = o.find("projectTypes"); it != o.end() && it->is_array())
    for (const auto& t : *it)
      if (t.is_object()) {
        auto c = t.find("confidence");
        // Any JSON number is accepted as confidence, integers included; any other type reads as
        // 0.0.
        p.projectTypes.push_back({text_of(t, "type"), c != t.end() && c->is_number() ? c->get<double>() : 0.0,
                                  strings_from(t.value("indicators", Json()))});
      }
  if (auto it = o.find("detectedTools"); it != o.end() && it->is_array())
    for (const auto& t : *it)
      if (t.is_object()) {
        auto d = t.find("detected");
        // This is true only for a JSON boolean true; a string "true" or the number 1 reads as
        // false.
        p.detectedTools.push_back({text_of(t, "name"), d != t.end() && d->is_boolean() && d->get<bool>(),
                                   text_of(t, "category")});
      }
  p.scannedAt = text_of(o, "scannedAt");
  // Stays at its default of false unless stored as a boolean.
  if (auto it = o.find("confirmed"); it != o.end() && it->is_boolean()) p.confirmed = it->get<bool>();
  // Kept only when it is an object; any other value leaves userEdits as nullopt.
  if (auto it = o.find("userEdits"); it != o.end() && it->is_object()) p.userEdits = *it;
  for (const auto& [k, v] : o.items()) {
    bool known = false;
    // A linear scan of the fixed key list; only names outside it are kept, with their values
    // unchanged.
    for (const char* name : kKnown) known = known || k == name;
    if (!known) p.extra[k] = v;
  }
  return p;
}


}  // namespace orlinde
