/*
 * Validates local server addresses and model lists, and runs the LocalModels checker. The
 * constructor picks the stored loopback address or the default. start posts the first check and
 * schedule chains one-shot timers every 30 s. check fetches "/api/tags" from the current base, and
 * a changed outcome bumps the revision and calls onChange. setAddress stores or clears the address
 * and resets the list when it moves. The shared alive_ flag lets posted and timer callbacks return
 * once the object is destroyed.
 */
#include "models/local_models.hpp"

#include "app/local_store.hpp"
#include "app/store_json.hpp"
#include "platform/text.hpp"

namespace orlinde {
namespace {

class LocalServerAddressError : public Error {
 public:
  explicit LocalServerAddressError(const std::string& address)
      : Error("本地模型服务只能在本机 (localhost、127.0.0.1 或 [::1]): " + address, "INVALID_ARGUMENT") {}
  std::string name() const override { return "InvalidArgumentError"; }
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  size_t start = 0;
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(start, end - start);
    // No leading zeros: "0177" means another address to some parsers.
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

}  // namespace

std::optional<std::string> loopback_server_base(std::string_view address) {
  constexpr std::string_view scheme = "http://";
  std::string lowered = ascii_lower(trim_js(address));
  std::string_view a = lowered;
  if (a.substr(0, scheme.size()) != scheme) return std::nullopt;
  a.remove_prefix(scheme.size());
  if (!a.empty() && a.back() == '/') a.remove_suffix(1);
  std::string_view host = a;
  std::string_view port;
  // A bracketed host ends at ']', so the colons inside an IPv6 literal are not taken as the port
  // separator.
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = a.substr(0, close + 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (size_t colon = a.find(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  // A path left after the host, as in "localhost/api", stays in the host text and fails this
  // comparison.
  if (host != "localhost" && host != "[::1]" && !is_loopback_ipv4(host)) return std::nullopt;
  // Ports "0" and "99999" are refused: the length test allows five digits, and the numeric range
  // then rules out values above 65535.
  if (!port.empty() && (!all_digits(port) || port.size() > 5 || std::stoi(std::string(port)) < 1 ||
                        std::stoi(std::string(port)) > 65535)) {
    return std::nullopt;
  }
  std::string base = std::string(scheme) + std::string(host);
  if (!port.empty()) base += ":" + std::string(port);
  return base;
}

std::optional<std::vector<std::string>> parse_local_model_list(std::string_view body) {
  if (body.size() > kLocalModelListMaxBytes) return std::nullopt;
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto list = parsed->find("models");
  if (list == parsed->end() || !list->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const Json& m : *list) {
    // The cap counts kept names only, so skipped entries do not use up the 500.
    if (names.size() >= kLocalModelMaxCount) break;
    if (!m.is_object()) continue;
    auto name = m.find("name");
    if (name == m.end() || !name->is_string()) continue;
    const std::string& n = name->get_ref<const std::string&>();
    bool clean = !n.empty() && n.size() <= 200;
    // Bytes from 0x80 up pass, so UTF-8 names are kept, while control bytes and DEL drop the name.
    for (unsigned char c : n) clean = clean && c >= 0x20 && c != 0x7F;
    if (clean) names.push_back(n);
  }
  return names;
}

bool is_local_model_id(std::string_view id) {
  // "ollama:" alone is not an id: the length must exceed the prefix.
  return id.size() > kLocalModelPrefix.size() && id.substr(0, kLocalModelPrefix.size()) == kLocalModelPrefix;
}

LocalModels::LocalModels(Deps deps) : deps_(std::move(deps)) {
  base_ = deps_.defaultBase;
  std::optional<std::string> stored;
  try {
    stored = deps_.store.getItem(kLocalModelServerKey);
  } catch (const std::exception&) {
    // Unreadable: the default address until the user sets one.
  }
  if (stored && !stored->empty()) {
    // A stored address that is not loopback (edited by hand) is not used.
    if (auto base = loopback_server_base(*stored)) {
      base_ = *base;
      custom_ = true;
    }
  }
  // The policy is told the chosen base before any check fetches from it.
  if (deps_.admit) deps_.admit(base_);
}

LocalModels::~LocalModels() {
  *alive_ = false;
  if (timer_) deps_.loop.clearTimeout(std::exchange(timer_, 0));
  running_.cancel();
}

void LocalModels::start() {
  std::weak_ptr<bool> alive = alive_;
  // Posting makes the first check wait for the loop's next turn, so construction and start return
  // at once.
  deps_.loop.post([this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    running_ = spawn(check());
    schedule();
  });
}

void LocalModels::schedule() {
  std::weak_ptr<bool> alive = alive_;
  timer_ = deps_.loop.setTimeout(kLocalCheckIntervalMs, [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    timer_ = 0;
    // A check still running is not doubled, but the chain of timers continues either way.
    if (running_.done()) running_ = spawn(check());
    schedule();
  });
}

void LocalModels::changed() {
  ++revision_;
  if (deps_.onChange) deps_.onChange();
}

Task<void> LocalModels::check() {
  if (checking_) co_return;
  checking_ = true;
  // The base is copied before awaiting so the answer can be compared with the address current when
  // it returns.
  std::string base = base_;
  std::optional<std::vector<std::string>> found;
  try {
    HttpRequest request;
    request.url = base + "/api/tags";
    request.maxRedirections = 0;
    HttpResponse response = co_await fetch_with_header_limit(deps_.loop, deps_.fetch, std::move(request),
                                                              kLocalProbeTimeoutMs);
    if (is_success_status(response.status) && response.body) {
      std::string text;
      bool tooLarge = false;
      while (auto chunk = co_await response.body->read()) {
        text += *chunk;
        // The loop stops at 1 MiB, below the 8 MiB limit of the default reply body.
        if (text.size() > kLocalModelListMaxBytes) {
          tooLarge = true;
          response.body->cancel();
          break;
        }
      }
      if (!tooLarge) found = parse_local_model_list(text);
    } else if (response.body) {
      response.body->cancel();
    }
  } catch (const CancelledError&) {
    checking_ = false;
    throw;
  } catch (const std::exception&) {
    // Nobody answering is the ordinary case: no local models.
  }
  checking_ = false;
  // The address changed meanwhile: this answer is about the old one.
  if (base != base_) co_return;
  bool reachable = found.has_value();
  std::vector<std::string> models = found.value_or(std::vector<std::string>{});
  // The first completed check always announces, even when the server is unreachable and the list
  // is empty.
  bool first = !checked_;
  checked_ = true;
  if (first || reachable != reachable_ || models != models_) {
    reachable_ = reachable;
    models_ = std::move(models);
    changed();
  }
}

void LocalModels::setAddress(const std::string& address) {
  std::string base = deps_.defaultBase;
  bool custom = false;
  // Entering the default address explicitly counts as not custom, so the stored key is removed.
  if (!is_blank_js(address)) {
    auto parsed = loopback_server_base(address);
    if (!parsed) throw LocalServerAddressError(address);
    base = *parsed;
    custom = base != deps_.defaultBase;
  }
  if (custom) {
    // The store is written before any field changes, so a refused write raises and leaves the
    // address as it was.
    set_item(deps_.store, kLocalModelServerKey, base);
  } else {
    deps_.store.removeItem(kLocalModelServerKey);
  }
  bool moved = base != base_;
  base_ = base;
  custom_ = custom;
  if (deps_.admit) deps_.admit(base_);
  // A new address drops the old list and marks it unchecked until a check on that address
  // completes.
  if (moved) {
    models_.clear();
    reachable_ = false;
    checked_ = false;
  }
  changed();
  // A check already running was started on the old address; its result is dropped at the base
  // comparison in check.
  if (running_.done()) running_ = spawn(check());
}

Json LocalModels::view() const {
  return Json{{"revision", revision_}, {"address", base_},          {"defaultAddress", deps_.defaultBase},
              {"custom", custom_},     {"checked", checked_},       {"reachable", reachable_},
              {"models", models_}};
}

}  // namespace orlinde
