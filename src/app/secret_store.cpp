// The secret service is asked through libsecret's synchronous calls: the
// interface is synchronous by contract and its callers run on the loop, where
// a D-Bus round trip to a local daemon is short. Nothing may hold the loop
// longer than that: a keyring that is missing or locked would have the
// service put up a prompt and wait for it (forever, when no one can see it),
// so such a keyring counts as no service, and every call carries a deadline.
// When no service answers, the secrets go to a small JSON file that only the
// user can read.
#include "app/secret_store.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "app/local_store.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace orlinde {
namespace {

class MemorySecretStore : public SecretStore {
 public:
  explicit MemorySecretStore(bool isProtected) : protected_(isProtected) {}
  std::optional<std::string> get(const std::string& name) override {
    auto it = items_.find(name);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& name, const std::string& value) override { items_[name] = value; }
  void remove(const std::string& name) override { items_.erase(name); }
  bool protectedStorage() const override { return protected_; }

 private:
  bool protected_;
  std::map<std::string, std::string> items_;
};

// One JSON object {name: value} in a 0600 file inside a 0700 folder. Every
// write replaces the file atomically, so a crash leaves the old or the new
// secrets, never a torn file.
class FileSecretStore : public SecretStore {
 public:
  explicit FileSecretStore(std::string path) : path_(std::move(path)) { load(); }

  std::optional<std::string> get(const std::string& name) override {
    checkReadable();
    auto it = items_.find(name);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& name, const std::string& value) override {
    checkReadable();
    auto before = items_;
    items_[name] = value;
    try {
      save();
    } catch (...) {
      items_ = std::move(before);
      throw;
    }
  }
  void remove(const std::string& name) override {
    checkReadable();
    auto it = items_.find(name);
    if (it == items_.end()) return;
    std::string value = it->second;
    items_.erase(it);
    try {
      save();
    } catch (...) {
      items_[name] = value;
      throw;
    }
  }
  bool protectedStorage() const override { return false; }

 private:
  // A file that exists but could not be read may hold every secret: reading
  // from it reports the failure, and writing is refused, since a save would
  // replace the file with only what this run knows.
  void checkReadable() const {
    if (unreadable_) throw SecretStoreError(*unreadable_);
  }

  void load() {
    FILE* f = std::fopen(path_.c_str(), "rb");
    if (!f) {
      if (errno != ENOENT) unreadable_ = std::strerror(errno);
      return;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    bool failed = std::ferror(f) != 0;
    int err = errno;
    std::fclose(f);
    if (failed) {
      unreadable_ = std::strerror(err);
      return;
    }
    ::chmod(path_.c_str(), 0600);  // tighten a file someone loosened
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) {
      // Keep the damaged file for the user instead of overwriting it later.
      auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
      std::rename(path_.c_str(), (path_ + ".corrupt-" + std::to_string(stamp)).c_str());
      return;
    }
    for (auto& [k, v] : parsed->items()) {
      if (v.is_string()) items_[k] = v.get<std::string>();
    }
  }

  void save() {
    auto slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0) make_dirs(path_.substr(0, slash));
    Json doc = Json::object();
    for (auto& [k, v] : items_) doc[k] = v;
    std::string text = doc.dump();
    std::string tmp = path_ + ".tmp";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw SecretStoreError("无法写入密钥文件: " + std::string(std::strerror(errno)));
    size_t off = 0;
    while (off < text.size()) {
      ssize_t w = ::write(fd, text.data() + off, text.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        throw SecretStoreError("无法写入密钥文件: " + std::string(std::strerror(err)));
      }
      off += static_cast<size_t>(w);
    }
    ::fsync(fd);
    ::close(fd);
    if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
      ::unlink(tmp.c_str());
      throw SecretStoreError("无法写入密钥文件: " + std::string(std::strerror(errno)));
    }
  }

  static void make_dirs(const std::string& dir) {
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
      if (pos == dir.size() || dir[pos] == '/') ::mkdir(dir.substr(0, pos).c_str(), 0700);
    }
  }

  std::string path_;
  std::map<std::string, std::string> items_;
  std::optional<std::string> unreadable_;
};

// The service's own words for a failed call, for the error the page shows.
std::string take_message(GError* error, const char* fallback) {
  std::string message = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return message;
}

const SecretSchema* schema() {
  static const SecretSchema s = {"org.orlinde.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Cancels a secret-service call that has not come back in time.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~CallDeadline() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

// A local daemon answers in milliseconds; this only bounds a service that hangs.
constexpr std::chrono::milliseconds kCallLimit{5000};

// True when a service answers and its default keyring exists and is open, so
// storing and reading need no prompt.
bool default_keyring_ready() {
  CallDeadline deadline(kCallLimit);
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, deadline.get(), &error);
  if (!service) {
    if (error) g_error_free(error);
    return false;
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &error);
  bool ready = collection && !secret_collection_get_locked(collection);
  if (collection) g_object_unref(collection);
  if (error) g_error_free(error);
  g_object_unref(service);
  return ready;
}

class LibsecretStore : public SecretStore {
 public:
  explicit LibsecretStore(std::string fallbackPath) : fallbackPath_(std::move(fallbackPath)) {
    if (!default_keyring_ready()) useFallback();
  }

  std::optional<std::string> get(const std::string& name) override {
    if (fallback_) return fallback_->get(name);
    // Chat requests read their token every time; one D-Bus round trip per
    // secret and run is enough.
    if (auto it = cache_.find(name); it != cache_.end()) return it->second;
    GError* error = nullptr;
    CallDeadline deadline(kCallLimit);
    gchar* value = secret_password_lookup_sync(schema(), deadline.get(), &error, "name", name.c_str(), nullptr);
    if (error) {
      // The secret may well exist: saying "none" would let the next save delete it.
      throw SecretStoreError(take_message(error, "lookup failed"));
    }
    std::optional<std::string> out;
    if (value) {
      out = std::string(value);
      secret_password_free(value);
    }
    cache_[name] = out;
    return out;
  }

  void set(const std::string& name, const std::string& value) override {
    if (!fallback_) {
      GError* error = nullptr;
      std::string label = "Orlinde: " + name;
      CallDeadline deadline(kCallLimit);
      if (secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                     deadline.get(), &error, "name", name.c_str(), nullptr)) {
        cache_[name] = value;
        return;
      }
      if (error) g_error_free(error);
      // The service stopped answering (or refused): keep the secret rather than lose it.
      useFallback();
    }
    fallback_->set(name, value);
  }

  void remove(const std::string& name) override {
    if (fallback_) {
      fallback_->remove(name);
      return;
    }
    GError* error = nullptr;
    CallDeadline deadline(kCallLimit);
    secret_password_clear_sync(schema(), deadline.get(), &error, "name", name.c_str(), nullptr);
    cache_.erase(name);
    if (error) throw SecretStoreError(take_message(error, "clear failed"));
  }

  bool protectedStorage() const override { return !fallback_; }

 private:
  void useFallback() {
    if (!fallback_) fallback_ = std::make_unique<FileSecretStore>(fallbackPath_);
  }
  std::string fallbackPath_;
  std::unique_ptr<FileSecretStore> fallback_;
  std::map<std::string, std::optional<std::string>> cache_;
};

}  // namespace

std::unique_ptr<SecretStore> make_platform_secret_store(const std::string& fallbackPath) {
  return std::make_unique<LibsecretStore>(fallbackPath);
}

std::unique_ptr<SecretStore> make_file_secret_store(const std::string& path) {
  return std::make_unique<FileSecretStore>(path);
}

std::unique_ptr<SecretStore> make_memory_secret_store(bool protectedStorage) {
  return std::make_unique<MemorySecretStore>(protectedStorage);
}

std::optional<std::string> read_secret_item(LocalStore& store, SecretStore& secrets, const std::string& key) {
  if (auto value = secrets.get(key)) return value;
  auto clear = store.getItem(key);
  if (!clear) return std::nullopt;
  secrets.set(key, *clear);
  store.removeItem(key);
  return clear;
}

void write_secret_item(LocalStore& store, SecretStore& secrets, const std::string& key, const std::string& value) {
  secrets.set(key, value);
  store.removeItem(key);
}

void remove_secret_item(LocalStore& store, SecretStore& secrets, const std::string& key) {
  secrets.remove(key);
  store.removeItem(key);
}

}  // namespace orlinde
