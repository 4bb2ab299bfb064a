#include "app/local_store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

namespace orlinde {

namespace {

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Opens and sets up a store file; null when SQLite cannot use the file.
sqlite3* open_db(const std::string& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 2000);
  // WAL with synchronous=NORMAL: a committed write is in the OS before
  // setItem returns, so it survives the process being killed.
  // Large pages keep the overflow chain of a multi-megabyte value (the
  // knowledge index) short; memory-mapped reads avoid copying it twice.
  // The page size takes effect only when the file is created.
  exec(db, "PRAGMA page_size=65536");
  exec(db, "PRAGMA mmap_size=1073741824");
  bool ok = exec(db, "PRAGMA journal_mode=WAL") && exec(db, "PRAGMA synchronous=NORMAL") &&
            exec(db,
                 "CREATE TABLE IF NOT EXISTS items (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL, "
                 "size INTEGER NOT NULL)") &&
            exec(db, "SELECT count(*) FROM items");
  if (!ok) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

LocalStore::LocalStore(sqlite3* db, std::string path, uint64_t quota) : db_(db), path_(std::move(path)), quota_(quota) {
  prepare();
}

LocalStore::~LocalStore() {
  sqlite3_finalize(get_);
  sqlite3_finalize(put_);
  sqlite3_finalize(del_);
  sqlite3_close(db_);
}

void LocalStore::prepare() {
  if (sqlite3_prepare_v2(db_, "SELECT value FROM items WHERE key = ?", -1, &get_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO items (key, value, size) VALUES (?, ?, ?)", -1, &put_,
                         nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "DELETE FROM items WHERE key = ?", -1, &del_, nullptr) != SQLITE_OK) {
    throw StoreError(sqlite3_errmsg(db_));
  }
  sqlite3_stmt* sum = nullptr;
  sqlite3_prepare_v2(db_, "SELECT coalesce(sum(size), 0) FROM items", -1, &sum, nullptr);
  if (sum && sqlite3_step(sum) == SQLITE_ROW) used_ = static_cast<uint64_t>(sqlite3_column_int64(sum, 0));
  sqlite3_finalize(sum);
}

LocalStore::OpenResult LocalStore::open(const std::string& path, uint64_t quotaBytes) {
  OpenResult result;
  sqlite3* db = open_db(path);
  if (!db) {
    // Keep the damaged file for the user; never delete it.
    std::string aside = path + ".corrupt-" + std::to_string(now_ms());
    if (std::rename(path.c_str(), aside.c_str()) == 0) {
      result.movedAsideTo = aside;
      std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
      std::remove((path + "-shm").c_str());
    }
    db = open_db(path);
    if (!db) throw StoreError("cannot open the local store at " + path);
  }
  ::chmod(path.c_str(), 0600);
  ::chmod((path + "-wal").c_str(), 0600);
  ::chmod((path + "-shm").c_str(), 0600);
  result.store.reset(new LocalStore(db, path, quotaBytes));
  return result;
}

std::unique_ptr<LocalStore> LocalStore::inMemory(uint64_t quotaBytes) {
  sqlite3* db = open_db(":memory:");
  if (!db) throw StoreError("cannot open an in-memory store");
  return std::unique_ptr<LocalStore>(new LocalStore(db, ":memory:", quotaBytes));
}

std::optional<std::string> LocalStore::getItem(const std::string& key) {
  sqlite3_reset(get_);
  sqlite3_bind_text(get_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  std::optional<std::string> out;
  if (sqlite3_step(get_) == SQLITE_ROW) {
    auto* data = static_cast<const char*>(sqlite3_column_blob(get_, 0));
    int n = sqlite3_column_bytes(get_, 0);
    out.emplace(data ? data : "", static_cast<size_t>(n));
  }
  sqlite3_reset(get_);
  sqlite3_clear_bindings(get_);
  return out;
}

void LocalStore::setItem(const std::string& key, const std::string& value) {
  uint64_t oldSize = 0;
  {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db_, "SELECT size FROM items WHERE key = ?", -1, &q, nullptr);
    sqlite3_bind_text(q, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (sqlite3_step(q) == SQLITE_ROW) oldSize = static_cast<uint64_t>(sqlite3_column_int64(q, 0));
    sqlite3_finalize(q);
  }
  uint64_t newSize = key.size() + value.size();
  uint64_t after = used_ - oldSize + newSize;
  if (after > quota_) throw StoreFullError();
  sqlite3_reset(put_);
  sqlite3_bind_text(put_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_blob64(put_, 2, value.data(), value.size(), SQLITE_STATIC);
  sqlite3_bind_int64(put_, 3, static_cast<sqlite3_int64>(newSize));
  int rc = sqlite3_step(put_);
  sqlite3_reset(put_);
  sqlite3_clear_bindings(put_);
  if (rc == SQLITE_FULL) throw StoreFullError();
  if (rc != SQLITE_DONE) throw StoreError(sqlite3_errmsg(db_));
  used_ = after;
}

void LocalStore::removeItem(const std::string& key) {
  uint64_t oldSize = 0;
  {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db_, "SELECT size FROM items WHERE key = ?", -1, &q, nullptr);
    sqlite3_bind_text(q, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (sqlite3_step(q) == SQLITE_ROW) oldSize = static_cast<uint64_t>(sqlite3_column_int64(q, 0));
    sqlite3_finalize(q);
  }
  sqlite3_reset(del_);
  sqlite3_bind_text(del_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  int rc = sqlite3_step(del_);
  sqlite3_reset(del_);
  sqlite3_clear_bindings(del_);
  if (rc != SQLITE_DONE) throw StoreError(sqlite3_errmsg(db_));
  used_ -= oldSize;
}

}  // namespace orlinde
