/*
 * Drives the profile page's state. `open` resets the page, reloads the stored profile unless a
 * scan is running, and spawns `connect`, which validates the vault, builds the knowledge index
 * when needed, infers roles and loads the best role's skills. `scan` spawns `runScan`, which feeds
 * scanner progress into the view, stores the result and copies it into the app config file. Every
 * state change goes through `changed`, which bumps `revision_` and pushes `view()` to the
 * listener. Coroutines hold a copy of `alive_`, and `connect` also holds its opening's
 * `generation_`; results that arrive after the page is destroyed or reopened are dropped.
 */
#include "profile/profile_page.hpp"

#include "app/store_json.hpp"
#include "knowledge/convert/text_util.hpp"
#include "knowledge/index_source.hpp"
#include "knowledge/knowledge_search.hpp"
#include "knowledge/rag.hpp"
#include "knowledge/vault.hpp"
#include "logging/logger.hpp"
#include "platform/event_loop.hpp"
#include "platform/host_services.hpp"
#include "safety/safety_service.hpp"

namespace orlinde {

namespace {

// Key under which the page's own manual role choice is kept among the role overrides; `view`,
// `chooseRole` and `clearRole` all read or write it.
constexpr const char* kOwnRoleKey = "boss";

// Turns a captured failure into text for the view and the log: the `what()` of a standard
// exception, or a fixed text for anything else.
std::string message_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// Scans byte by byte; the two full-width separators are three UTF-8 bytes each, so a match
// advances `i` by 3. For example "C++， Rust,,Go" yields "C++", "Rust" and "Go": the empty piece
// between the two commas is dropped by `take`.
std::vector<std::string> split_tech_stack(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0, i = 0;
  auto take = [&](size_t end) {
    std::string piece = trim_whitespace(text.substr(start, end - start));
    if (!piece.empty()) out.push_back(std::move(piece));
  };
  while (i < text.size()) {
    size_t sep = text[i] == ',' ? 1 : (text.compare(i, 3, "，") == 0 || text.compare(i, 3, "、") == 0) ? 3 : 0;
    if (sep) {
      take(i);
      i += sep;
      start = i;
    } else {
      ++i;
    }
  }
  // Takes the text after the last separator, or all of it when there is no separator.
  take(text.size());
  return out;
}

// `userEdits` is replaced, not merged: it records only the fields typed in this call.
UserProfile apply_adjustments(UserProfile p, const std::string& industry, const std::string& role,
                              const std::string& techStack) {
  std::string typedIndustry = trim_whitespace(industry);
  std::string typedRole = trim_whitespace(role);
  std::vector<std::string> typedStack = split_tech_stack(techStack);
  Json edits = Json::object();
  if (!typedIndustry.empty()) {
    p.industry = typedIndustry;
    edits["industry"] = typedIndustry;
  }
  if (!typedRole.empty()) {
    p.role = typedRole;
    edits["role"] = typedRole;
  }
  // Tested on the raw text rather than on `typedStack`: input made only of separators, such as
  // ",", is non-blank, so it sets the stack to an empty list and records that.
  if (has_non_whitespace(techStack)) {
    p.techStack = typedStack;
    edits["techStack"] = typedStack;
  }
  p.confirmed = true;
  p.userEdits = std::move(edits);
  return p;
}

ProfilePage::ProfilePage(Services services)
    : s_(std::move(services)), config_(s_.host, s_.workers, [loop = &s_.loop] { return loop->now(); }) {}

// The shared flag is cleared first, so any coroutine that still resumes sees that the page is gone
// before it touches members; then every spawned task is cancelled.
ProfilePage::~ProfilePage() {
  *alive_ = false;
  for (auto& t : tasks_) t.cancel();
}

// Every visible change passes through here, so the revision grows with each view the listener
// receives.
void ProfilePage::changed() {
  ++revision_;
  if (listener_) listener_(view());
}

// Builds the whole page state from scratch on each call. `choice` is null when no manual role is
// stored or when no role service exists yet.
Json ProfilePage::view() const {
  Json roles = Json::array();
  for (const auto& r : roleResults_) roles.push_back(to_json(r));
  Json catalogue = Json::array();
  for (const auto& r : role_catalogue()) catalogue.push_back(to_json(r));
  Json records = Json::array();
  if (skills_)
    for (const auto& r : skills_->getLoadedSkills()) records.push_back(to_json(r));
  std::optional<std::string> choice = roles_ ? roles_->overrideFor(kOwnRoleKey) : std::nullopt;
  std::string defaultFolder = s_.safety.projectDirectory();
  while (defaultFolder.size() > 1 && defaultFolder.back() == '/') defaultFolder.pop_back();
  return Json{
      {"revision", revision_},
      {"hasVault", hasVault_},
      {"connecting", connecting_},
      {"roles",
       Json{{"loading", rolesLoading_},
            {"results", roles},
            {"choice", choice ? Json(*choice) : Json(nullptr)},
            {"catalogue", catalogue}}},
      {"skills", Json{{"loading", skillsLoading_}, {"records", records}}},
      {"analysis",
       Json{{"status", status_},
            {"progress", progress_ ? to_json(*progress_) : Json(nullptr)},
            {"profile", profile_ ? to_json(*profile_) : Json(nullptr)},
            {"error", error_},
            {"errorInfo", errorInfo_},
            {"folder", folder_},
            {"defaultFolder", defaultFolder}}},
  };
}

// Bumping `generation_` makes any `connect` still running from an earlier opening stop writing to
// the page after its next await.
Json ProfilePage::open() {
  ++generation_;
  hasVault_ = false;
  rolesLoading_ = skillsLoading_ = false;
  roleResults_.clear();
  // Fresh role and skill services are made for each opening, so the stored role overrides are read
  // from the store again each time.
  roles_ = std::make_shared<RoleInference>(s_.store, s_.safety, s_.host, RoleInferenceConfig{}, s_.workers);
  skills_ = std::make_shared<SkillLoader>(s_.store, s_.loop, s_.resolver);
  // A running scan keeps its analysis state untouched; otherwise that state is reset and reloaded
  // from the store.
  if (status_ != "scanning") {
    status_ = "idle";
    progress_.reset();
    profile_.reset();
    error_.clear();
    errorInfo_ = nullptr;
    folder_.clear();
    // A stored record counts when it has a scan time; anything else is ignored.
    Json stored = read_json(s_.store, kProfileKey, Json());
    // A record with a missing, non-string or empty `scannedAt` leaves the page idle, as if nothing
    // had been stored.
    if (stored.is_object() && stored.contains("scannedAt") && stored["scannedAt"].is_string() &&
        !stored["scannedAt"].get_ref<const std::string&>().empty()) {
      profile_ = user_profile_from_json(stored);
      status_ = "done";
    }
  }
  const uint64_t generation = generation_;
  connecting_ = true;
  // The coroutine captures `this`. The destructor cancels every handle in `tasks_`, and the
  // coroutine checks `alive_` before touching the page.
  tasks_.push_back(spawn([this, generation]() -> Task<void> { co_await connect(generation); }));
  // Handles of finished tasks are pruned here, so `tasks_` does not grow with each opening.
  std::erase_if(tasks_, [](const TaskHandle& t) { return t.done(); });
  // The revision is bumped without notifying the listener, since the caller receives the view
  // directly.
  ++revision_;
  return view();
}

// Every await is followed by `current()`: once the page is destroyed or reopened, later steps and
// writes to members are skipped. `CancelledError` is always rethrown so that cancellation ends the
// coroutine. Other failures end in `finish`, which clears `connecting_` only for the current
// opening.
Task<void> ProfilePage::connect(uint64_t generation) {
  auto alive = alive_;
  // This opening's objects stay alive while it runs, even if the page is opened again.
  std::shared_ptr<RoleInference> roles = roles_;
  std::shared_ptr<SkillLoader> skills = skills_;
  auto current = [&] { return *alive && generation == generation_; };
  auto finish = [&] {
    if (!current()) return;
    connecting_ = false;
    changed();
  };

  // A missing vault path and a failed validation both count as invalid; the page then finishes
  // with `hasVault_` still false.
  bool valid = false;
  try {
    if (!s_.vault.vaultPath().empty()) valid = (co_await s_.vault.validate()).valid;
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception&) {
  }
  if (!current()) co_return;
  if (!valid) {
    finish();
    co_return;
  }
  try {
    // A vault bound at start (by the settings) is not yet an index: build it
    // unless one was built or loaded.
    if (!s_.index.bound() || !s_.index.indexMeta()) {
      // The source goes into `sources_` rather than a local, so it outlives this coroutine.
      sources_.push_back(make_vault_source(s_.vault, s_.safety, s_.host));
      co_await s_.index.initialize(*sources_.back());
      bind_knowledge_index(&s_.index);
    }
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    Logger("ProfilePage").warn(std::string("knowledge index unavailable: ") + e.what());
    finish();
    co_return;
  }
  if (!current()) co_return;
  hasVault_ = true;
  rolesLoading_ = true;
  changed();

  // A failed inference is only logged and leaves `results` empty, so the page shows no roles and
  // loads no skills rather than showing an error.
  std::vector<RoleMatch> results;
  try {
    results = co_await roles->infer(s_.vault);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    Logger("RoleInference").warn(std::string("[RoleInference] inference failed: ") + e.what());
  }
  if (!current()) co_return;
  roleResults_ = std::move(results);
  rolesLoading_ = false;
  // Skills are loaded only for the first entry of the inference result.
  if (!roleResults_.empty()) {
    skillsLoading_ = true;
    changed();
    try {
      co_await skills->loadSkillsForRole(roleResults_.front().roleId);
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception&) {
      // The records are shown as they are.
    }
    if (!current()) co_return;
    skillsLoading_ = false;
  }
  finish();
}

// A blank folder, or a call while a scan is running, returns the current view unchanged; nothing
// is queued.
Json ProfilePage::scan(const std::string& folder) {
  std::string trimmed = trim_whitespace(folder);
  if (trimmed.empty() || status_ == "scanning") return view();
  status_ = "scanning";
  progress_.reset();
  profile_.reset();
  error_.clear();
  errorInfo_ = nullptr;
  folder_ = trimmed;
  // `scanning_` stays true until `runScan` finishes, including the config copy, so `busy()` covers
  // that copy too.
  scanning_ = true;
  changed();
  tasks_.push_back(spawn([this, trimmed]() -> Task<void> { co_await runScan(trimmed); }));
  return view();
}

// The progress callback writes `progress_` directly and checks `alive_`, since it runs inside the
// scanner's coroutine.
Task<void> ProfilePage::runScan(std::string folder) {
  auto alive = alive_;
  ProfileScanner scanner(s_.safety, s_.host, [loop = &s_.loop] { return loop->now(); },
                         [this, alive](const ScanProgress& p) {
                           if (!*alive) return;
                           progress_ = p;
                           changed();
                         });
  UserProfile profile;
  std::exception_ptr failure;
  try {
    co_await scanner.scan(folder);
    // `analyze` throws for a folder with no collected files, so that case also lands in the error
    // branch below.
    profile = scanner.analyze();
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  // If the page was destroyed during the scan, nothing more is touched.
  if (!*alive) co_return;
  if (failure) {
    std::string message = message_of(failure);
    errorInfo_ = error_to_json(failure);
    Logger("ProfileAnalysis").error("[ProfileAnalysis] Scan failed: " + message);
    status_ = "error";
    error_ = message;
    scanning_ = false;
    changed();
    co_return;
  }
  // The profile is first stored unconfirmed so the page shows "done" at once; after the config
  // copy it is marked confirmed and stored again.
  profile_ = profile;
  status_ = "done";
  storeProfile(profile);
  changed();
  co_await copyToConfig(profile);
  if (!*alive) co_return;
  // Rechecked because reset, skip, open or adjust may change `profile_` while the config copy is
  // awaited; whatever profile is current then gets confirmed.
  if (profile_) {
    profile_->confirmed = true;
    storeProfile(*profile_);
  }
  scanning_ = false;
  changed();
}

// A failed write is only logged; the in-memory profile stays as it is.
void ProfilePage::storeProfile(const UserProfile& profile) {
  if (!try_write_json(s_.store, kProfileKey, to_json(profile)))
    Logger("ProfileAnalysis").warn("[ProfileAnalysis] Failed to persist profile");
}

// Takes the profile by value, so the copy survives the suspension even if `profile_` changes
// meanwhile.
Task<void> ProfilePage::copyToConfig(UserProfile profile) {
  Json stored = to_json(profile);
  try {
    co_await config_.update([&stored](Json& config) { config["userProfile"] = stored; });
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    // The file stays as it was (one that does not parse is never overwritten).
    Logger("ProfileAnalysis").warn(std::string("[ProfileAnalysis] Config file not updated: ") + e.what());
  }
}

// Only the status, progress and error are cleared; `profile_` is kept, so later views still carry
// it.
Json ProfilePage::reset() {
  if (status_ == "error" || status_ == "done") {
    status_ = "idle";
    progress_.reset();
    error_.clear();
    errorInfo_ = nullptr;
    changed();
  }
  return view();
}

// Works only from "idle": the page counts as done with no profile, and nothing is stored.
Json ProfilePage::skip() {
  if (status_ == "idle") {
    status_ = "done";
    profile_.reset();
    changed();
  }
  return view();
}

// Returns the view unchanged when there is no profile. The confirmation is stored before the
// config copy, so it stays stored even if the copy fails.
Task<Json> ProfilePage::confirm() {
  if (!profile_) co_return view();
  profile_->confirmed = true;
  storeProfile(*profile_);
  changed();
  auto alive = alive_;
  co_await copyToConfig(*profile_);
  // An empty Json is returned when the page was destroyed during the copy, since its members can
  // no longer be read.
  if (!*alive) co_return Json();
  co_return view();
}

// For example industry "  ", role "PM" and techStack "" change only the role, and the profile is
// still marked confirmed.
Json ProfilePage::adjust(const std::string& industry, const std::string& role, const std::string& techStack) {
  if (!profile_) return view();
  UserProfile adjusted = apply_adjustments(*profile_, industry, role, techStack);
  // The user's edits count only once stored: a refused write raises and the
  // page keeps showing the stored profile.
  write_json(s_.store, kProfileKey, to_json(adjusted));
  profile_ = std::move(adjusted);
  changed();
  return view();
}

// The role service is created on demand, since `open` may not have run yet. Comparing with the
// stored override makes a second choice of the same id remove it. If the store write fails, the
// role service restores the previous choice and rethrows, and `changed` is skipped.
Json ProfilePage::chooseRole(const std::string& roleId) {
  if (!roles_) roles_ = std::make_shared<RoleInference>(s_.store, s_.safety, s_.host, RoleInferenceConfig{}, s_.workers);
  if (roles_->overrideFor(kOwnRoleKey) == roleId) {
    roles_->clearManualOverride(kOwnRoleKey);
  } else {
    roles_->setManualOverride(kOwnRoleKey, roleId);
  }
  changed();
  return view();
}

Json ProfilePage::clearRole() {
  // Even when no choice is stored, the overrides are written again and the listener is notified.
  if (!roles_) roles_ = std::make_shared<RoleInference>(s_.store, s_.safety, s_.host, RoleInferenceConfig{}, s_.workers);
  roles_->clearManualOverride(kOwnRoleKey);
  changed();
  return view();
}

}  // namespace orlinde
