/*
 * Persists key/value items and ordered record collections in one SQLite file, in the tables
 * `items` and `records`. `open` builds the schema through `open_db`. When that fails, it uses
 * `damaged` to decide whether the file may be moved aside and started fresh. A `LocalStore` holds
 * prepared statements for the frequent item and record operations, and keeps `used_` as the sum of
 * the `size` column of `items`. Every item write compares that sum against the quota before it
 * touches the file. Background writes run `write_streamed` or `replace_records` on a thread with
 * its own connection, and `recount` rebuilds `used_` once they finish.
 */
#include "app/local_store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/event_loop.hpp"

namespace orlinde {

namespace {

// True only on SQLITE_OK; the error text is dropped, so callers read `sqlite3_errmsg` afterwards.
bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The one number a size query answers (0 when it finds no row), its
// parameters bound as text in order.
uint64_t query_size(sqlite3* db, const char* sql, std::initializer_list<std::string_view> params) {
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &q, nullptr);
  int i = 0;
  // Parameters are numbered from 1, hence the pre-increment; SQLITE_STATIC is enough because the
  // statement is finalised before the views go out of scope.
  for (std::string_view p : params) sqlite3_bind_text(q, ++i, p.data(), static_cast<int>(p.size()), SQLITE_STATIC);
  uint64_t size = 0;
  if (sqlite3_step(q) == SQLITE_ROW) size = static_cast<uint64_t>(sqlite3_column_int64(q, 0));
  sqlite3_finalize(q);
  return size;
}

// On success `db` is set and `code` stays SQLITE_OK; on failure `db` is null and `open_db` has
// already closed the handle.
struct Opened {
  sqlite3* db = nullptr;
  int code = SQLITE_OK;  // primary result code of the step that failed
  std::string message;
};

// Opens and sets up a store file; `db` null (and the failure described) when
// SQLite cannot use the file.
Opened open_db(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX: each connection is used by one thread only, and the background writer opens a
  // connection of its own.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  auto failed = [&db]() {
    Opened out;
    // Masking to the low byte turns an extended code such as SQLITE_IOERR_READ into SQLITE_IOERR,
    // which is what `damaged` compares against. A null handle means SQLite could not even allocate
    // one.
    out.code = db ? (sqlite3_errcode(db) & 0xFF) : SQLITE_NOMEM;
    out.message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return out;
  };
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) return failed();
  // A write waits for another connection's transaction rather than fail:
  // the other may be our own background writer putting a value of a hundred
  // megabytes to disk, which takes a second or two on a slow disk.
  sqlite3_busy_timeout(db, 30000);
  // WAL with synchronous=NORMAL: a committed write is in the OS before
  // setItem returns, so it survives the process being killed.
  // The value is the last column so a large value can be written in place
  // (a trailing zero blob is not materialised in memory).
  // Large pages keep the overflow chain of a multi-megabyte value (the
  // knowledge index) short. Values are read through blob reads into the
  // caller's memory; a memory map would only add a page fault per 4 KiB.
  // The page size takes effect only when the file is created.
  exec(db, "PRAGMA page_size=65536");
  // The `&&` chain stops at the first failing step, so `failed()` reports that step's error. The
  // final query reads the table, so an unreadable file fails here rather than at the first
  // `getItem`.
  bool ok = exec(db, "PRAGMA journal_mode=WAL") && exec(db, "PRAGMA synchronous=NORMAL") &&
            exec(db,
                 "CREATE TABLE IF NOT EXISTS items (key TEXT PRIMARY KEY NOT NULL, size INTEGER NOT NULL, "
                 "value BLOB NOT NULL)") &&
            exec(db,
                 "CREATE TABLE IF NOT EXISTS records (collection TEXT NOT NULL, id TEXT NOT NULL, "
                 "position INTEGER NOT NULL, size INTEGER NOT NULL, value BLOB NOT NULL, "
                 "PRIMARY KEY (collection, id))") &&
            exec(db, "CREATE INDEX IF NOT EXISTS records_order ON records (collection, position)") &&
            // Lists a collection's ids without reading its values.
            exec(db, "CREATE INDEX IF NOT EXISTS records_keys ON records (collection, position, id)") &&
            exec(db, "SELECT count(*) FROM items");
  if (!ok) return failed();
  Opened out;
  out.db = db;
  return out;
}

// The file itself is damaged, as opposed to a disk that is full, busy,
// read-only or failing for the moment: only then may it be replaced.
bool damaged(const std::string& path, const Opened& failure) {
  // These two codes condemn the file outright.
  if (failure.code == SQLITE_CORRUPT || failure.code == SQLITE_NOTADB) return true;
  switch (failure.code) {
    // Conditions of the disk, permissions or memory: the file may be sound, so it is never
    // replaced for these.
    case SQLITE_BUSY: case SQLITE_LOCKED: case SQLITE_FULL: case SQLITE_IOERR: case SQLITE_CANTOPEN:
    case SQLITE_PERM: case SQLITE_READONLY: case SQLITE_NOMEM: case SQLITE_AUTH: case SQLITE_PROTOCOL:
      return false;
    default:
      break;
  }
  // Anything else: ask SQLite whether the file is sound.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_stmt* check = nullptr;
  bool bad = false;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK) {
    int rc = sqlite3_step(check);
    if (rc == SQLITE_ROW) {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
      // A sound file gives a single "ok" row; any other text is a description of a problem.
      bad = !text || std::string(text) != "ok";
    } else {
      int code = sqlite3_errcode(db) & 0xFF;
      bad = code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
    }
  } else {
    int code = sqlite3_errcode(db) & 0xFF;
    bad = code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
  }
  sqlite3_finalize(check);
  sqlite3_close(db);
  return bad;
}

// Wall-clock milliseconds, used only to make the name of a moved-aside file unique.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Writes `key` with a value of exactly `size` bytes from `produce`, in one
// transaction of `db`: a zero blob of that size is inserted, then filled in
// place, so the value never sits in memory whole.
void write_streamed(sqlite3* db, const std::string& key, uint64_t size, const LocalStore::Producer& produce) {
  // The stored size counts key bytes plus value bytes, as in `setItem`, so `recount` and `used_`
  // agree. For example, key "ab" with a 10-byte value records 12.
  const uint64_t newSize = key.size() + size;
  // Blob offsets are ints.
  if (size > static_cast<uint64_t>(std::numeric_limits<int>::max())) throw StoreFullError();
  // IMMEDIATE takes the write lock at the start, so the busy timeout waits here instead of the
  // transaction failing later when it needs to write.
  if (!exec(db, "BEGIN IMMEDIATE")) throw StoreError(sqlite3_errmsg(db));
  sqlite3_blob* blob = nullptr;
  try {
    sqlite3_stmt* q = nullptr;
    // The row is created at its final length; the blob is then opened by
    // `sqlite3_last_insert_rowid` and filled in place.
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO items (key, size, value) VALUES (?, ?, zeroblob(?))", -1, &q,
                       nullptr);
    sqlite3_bind_text(q, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(q, 2, static_cast<sqlite3_int64>(newSize));
    sqlite3_bind_int64(q, 3, static_cast<sqlite3_int64>(size));
    const int rc = sqlite3_step(q);
    sqlite3_finalize(q);
    if (rc == SQLITE_FULL) throw StoreFullError();
    if (rc != SQLITE_DONE) throw StoreError(sqlite3_errmsg(db));
    // For a zero size no blob is opened. Any piece then overflows and throws before `flush` could
    // write, and the final `flush` returns early on the empty buffer.
    if (size > 0 &&
        sqlite3_blob_open(db, "main", "items", "value", sqlite3_last_insert_rowid(db), 1, &blob) != SQLITE_OK)
      throw StoreError(sqlite3_errmsg(db));
    std::string buffer;
    // Pieces are gathered into a buffer of at least 1 MiB, so each blob write covers up to the
    // buffer's capacity, whatever sizes the producer uses.
    buffer.reserve(1 << 20);
    uint64_t written = 0;
    auto flush = [&] {
      if (buffer.empty()) return;
      const int wrc = sqlite3_blob_write(blob, buffer.data(), static_cast<int>(buffer.size()), static_cast<int>(written));
      if (wrc == SQLITE_FULL) throw StoreFullError();
      if (wrc != SQLITE_OK) throw StoreError(sqlite3_errmsg(db));
      written += buffer.size();
      buffer.clear();
    };
    uint64_t produced = 0;
    produce([&](std::string_view piece) {
      produced += piece.size();
      // Checked before copying, so nothing is written past the end of the zero blob.
      if (produced > size) throw StoreError("value longer than announced");
      while (!piece.empty()) {
        // For example, a 1.5 MiB piece into an empty 1 MiB buffer fills and flushes 1 MiB. The
        // remaining 0.5 MiB waits for the next piece or the final flush.
        const size_t room = buffer.capacity() - buffer.size();
        const size_t take = std::min(room, piece.size());
        buffer.append(piece.data(), take);
        piece.remove_prefix(take);
        if (buffer.size() == buffer.capacity()) flush();
      }
    });
    flush();
    // A short value leaves a zero-filled tail in the row; the throw reaches the catch, which rolls
    // the row back.
    if (produced != size) throw StoreError("value shorter than announced");
    if (blob) sqlite3_blob_close(blob);
    // Nulled so that the catch block does not close it a second time if COMMIT fails.
    blob = nullptr;
    if (!exec(db, "COMMIT")) {
      // The error code and message are read before ROLLBACK, which would replace them.
      const bool full = sqlite3_errcode(db) == SQLITE_FULL;
      const std::string message = sqlite3_errmsg(db);
      exec(db, "ROLLBACK");
      if (full) throw StoreFullError();
      throw StoreError(message);
    }
  } catch (...) {
    if (blob) sqlite3_blob_close(blob);
    exec(db, "ROLLBACK");
    throw;
  }
}

// Replaces every record of `collection` in one transaction of `db`.
void replace_records(sqlite3* db, const std::string& collection, const LocalStore::RecordProducer& produce) {
  // The delete and all inserts share one transaction, so a failure leaves the old collection
  // whole.
  if (!exec(db, "BEGIN IMMEDIATE")) throw StoreError(sqlite3_errmsg(db));
  sqlite3_stmt* insert = nullptr;
  try {
    sqlite3_stmt* clear = nullptr;
    sqlite3_prepare_v2(db, "DELETE FROM records WHERE collection = ?", -1, &clear, nullptr);
    sqlite3_bind_text(clear, 1, collection.data(), static_cast<int>(collection.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(clear);
    sqlite3_finalize(clear);
    if (rc != SQLITE_DONE) throw StoreError(sqlite3_errmsg(db));
    if (sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO records (collection, id, position, size, value) "
                           "VALUES (?, ?, ?, ?, ?)",
                           -1, &insert, nullptr) != SQLITE_OK)
      throw StoreError(sqlite3_errmsg(db));
    produce([&](std::string_view id, int64_t position, std::string_view value) {
      // Records store their size too, but `recount` sums only `items`, so they never reach
      // `used_`.
      const uint64_t size = id.size() + value.size();
      // One statement is reset and rebound per record instead of being prepared again.
      sqlite3_reset(insert);
      sqlite3_bind_text(insert, 1, collection.data(), static_cast<int>(collection.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 3, position);
      sqlite3_bind_int64(insert, 4, static_cast<sqlite3_int64>(size));
      sqlite3_bind_blob64(insert, 5, value.data(), value.size(), SQLITE_STATIC);
      const int step = sqlite3_step(insert);
      if (step == SQLITE_FULL) throw StoreFullError();
      if (step != SQLITE_DONE) throw StoreError(sqlite3_errmsg(db));
    });
    // Nulled on finalising, so that the catch block's finalise after a failed COMMIT is given a
    // null pointer.
    sqlite3_finalize(std::exchange(insert, nullptr));
    if (!exec(db, "COMMIT")) {
      const bool full = sqlite3_errcode(db) == SQLITE_FULL;
      const std::string message = sqlite3_errmsg(db);
      exec(db, "ROLLBACK");
      if (full) throw StoreFullError();
      throw StoreError(message);
    }
  } catch (...) {
    sqlite3_finalize(insert);
    exec(db, "ROLLBACK");
    throw;
  }
}

}  // namespace

LocalStore::LocalStore(sqlite3* db, std::string path, uint64_t quota)
    : db_(db), path_(std::move(path)), quota_(quota), background_(std::make_unique<Background>()) {
  prepare();
}

// Resetting `background_` joins every writer thread, so a value on its way to disk completes
// against the file. Clearing `alive_` stops a coroutine that resumes after destruction from
// calling `recount`.
LocalStore::~LocalStore() {
  // A value on its way to disk is finished, not torn off.
  background_.reset();
  *alive_ = false;
  sqlite3_finalize(get_);
  sqlite3_finalize(put_);
  sqlite3_finalize(del_);
  sqlite3_finalize(putRecord_);
  sqlite3_finalize(delRecord_);
  sqlite3_close(db_);
}

// Any statement that fails to prepare throws; `recount` then loads `used_` from what the file
// already holds.
void LocalStore::prepare() {
  if (sqlite3_prepare_v2(db_, "SELECT rowid, length(value) FROM items WHERE key = ?", -1, &get_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO items (key, size, value) VALUES (?, ?, ?)", -1, &put_,
                         nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "DELETE FROM items WHERE key = ?", -1, &del_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_,
                         "INSERT OR REPLACE INTO records (collection, id, position, size, value) VALUES (?, ?, ?, ?, ?)",
                         -1, &putRecord_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "DELETE FROM records WHERE collection = ? AND id = ?", -1, &delRecord_, nullptr) !=
          SQLITE_OK) {
    throw StoreError(sqlite3_errmsg(db_));
  }
  recount();
}

// A query that fails to prepare or step leaves `used_` as it was.
void LocalStore::recount() {
  sqlite3_stmt* sum = nullptr;
  sqlite3_prepare_v2(db_,
                     "SELECT coalesce(sum(size), 0) FROM items",
                     -1, &sum, nullptr);
  if (sum && sqlite3_step(sum) == SQLITE_ROW) used_ = static_cast<uint64_t>(sqlite3_column_int64(sum, 0));
  sqlite3_finalize(sum);
}

LocalStore::OpenResult LocalStore::open(const std::string& path, uint64_t quotaBytes) {
  OpenResult result;
  // First attempt. Only a failure classified as damage leads to moving the file aside.
  Opened opened = open_db(path);
  if (!opened.db) {
    // A full or busy disk, or an error that passes, must not cost the user
    // their data: the file stays where it is and start-up fails.
    if (!damaged(path, opened)) {
      throw StoreError("cannot open the local store at " + path + ": " + opened.message);
    }
    // Keep the damaged file for the user; never delete it.
    std::string aside = path + ".corrupt-" + std::to_string(now_ms());
    // The WAL is moved with the file because it may hold committed pages of it; the shared-memory
    // index only describes that WAL and is removed. When the rename fails, `movedAsideTo` stays
    // empty and the same path is opened again.
    if (std::rename(path.c_str(), aside.c_str()) == 0) {
      result.movedAsideTo = aside;
      std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
      std::remove((path + "-shm").c_str());
    }
    opened = open_db(path);
    if (!opened.db) throw StoreError("cannot open the local store at " + path + ": " + opened.message);
  }
  sqlite3* db = opened.db;
  ::chmod(path.c_str(), 0600);
  ::chmod((path + "-wal").c_str(), 0600);
  ::chmod((path + "-shm").c_str(), 0600);
  result.store.reset(new LocalStore(db, path, quotaBytes));
  return result;
}

std::unique_ptr<LocalStore> LocalStore::inMemory(uint64_t quotaBytes) {
  // The ":memory:" path doubles as the marker by which the background methods decide to write
  // synchronously.
  sqlite3* db = open_db(":memory:").db;
  if (!db) throw StoreError("cannot open an in-memory store");
  return std::unique_ptr<LocalStore>(new LocalStore(db, ":memory:", quotaBytes));
}

std::optional<std::string> LocalStore::getItem(const std::string& key) {
  // Read straight into the result: a large value is read once, not
  // assembled by SQLite and then copied.
  std::optional<std::string> out;
  withValue(key, [&out](uint64_t length, const PieceReader& read) {
    // Sized from `length(value)` and filled in place; a reader that returns 0 before the end means
    // the value came up short.
    out.emplace(static_cast<size_t>(length), '\0');
    for (size_t at = 0; at < out->size();) {
      const size_t n = read(out->data() + at, out->size() - at);
      if (n == 0) throw StoreError("stored value shorter than its length");
      at += n;
    }
  });
  return out;
}

bool LocalStore::readItem(const std::string& key, const std::function<void(const PieceReader&)>& consume) {
  return withValue(key, [&consume](uint64_t, const PieceReader& read) { consume(read); });
}

bool LocalStore::withValue(const std::string& key,
                           const std::function<void(uint64_t length, const PieceReader&)>& consume) {
  // The cached statement is reset and unbound before the blob is opened, so `consume` may itself
  // read other keys through `get_`.
  sqlite3_reset(get_);
  sqlite3_bind_text(get_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_int64 rowid = 0, length = 0;
  const bool found = sqlite3_step(get_) == SQLITE_ROW;
  if (found) {
    rowid = sqlite3_column_int64(get_, 0);
    length = sqlite3_column_int64(get_, 1);
  }
  sqlite3_reset(get_);
  sqlite3_clear_bindings(get_);
  if (!found) return false;
  sqlite3_blob* blob = nullptr;
  // A zero-length value opens no blob; the reader then returns 0 on its first call.
  if (length > 0 && sqlite3_blob_open(db_, "main", "items", "value", rowid, 0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    throw StoreError(sqlite3_errmsg(db_));
  }
  struct Closer {
    sqlite3_blob* b;
    ~Closer() { sqlite3_blob_close(b); }
  } closer{blob};
  sqlite3_int64 at = 0;
  consume(static_cast<uint64_t>(length), [&](char* buffer, size_t capacity) -> size_t {
    // The bound is the smallest of bytes left, buffer capacity and INT_MAX. For example, a 10-byte
    // value read with capacity 4 yields 4, 4, 2 and then 0.
    const auto n = static_cast<int>(std::min<sqlite3_int64>(
        {length - at, static_cast<sqlite3_int64>(capacity), std::numeric_limits<int>::max()}));
    if (n <= 0) return 0;
    if (sqlite3_blob_read(blob, buffer, n, static_cast<int>(at)) != SQLITE_OK) throw StoreError(sqlite3_errmsg(db_));
    at += n;
    return static_cast<size_t>(n);
  });
  return true;
}

uint64_t LocalStore::storedSize(const std::string& key) {
  // 0 for an absent key, so quota arithmetic treats a new key as replacing nothing.
  return query_size(db_, "SELECT size FROM items WHERE key = ?", {key});
}

void LocalStore::setItem(const std::string& key, const std::string& value) {
  const uint64_t newSize = key.size() + value.size();
  // The quota is checked on the change. For example, with `used_` 100, key "k" holding 11 bytes
  // and a new 20-byte value: 100 - 11 + 21 = 110. A refusal happens before the file is touched, so
  // the earlier value stays.
  const uint64_t after = used_ - storedSize(key) + newSize;
  if (after > quota_) throw StoreFullError();
  sqlite3_reset(put_);
  sqlite3_bind_text(put_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_int64(put_, 2, static_cast<sqlite3_int64>(newSize));
  sqlite3_bind_blob64(put_, 3, value.data(), value.size(), SQLITE_STATIC);
  int rc = sqlite3_step(put_);
  sqlite3_reset(put_);
  sqlite3_clear_bindings(put_);
  if (rc == SQLITE_FULL) throw StoreFullError();
  if (rc != SQLITE_DONE) throw StoreError(sqlite3_errmsg(db_));
  // Updated only after the write succeeded.
  used_ = after;
}

void LocalStore::setItemStreamed(const std::string& key, uint64_t size, const Producer& produce) {
  const uint64_t after = used_ - storedSize(key) + key.size() + size;
  if (after > quota_) throw StoreFullError();
  write_streamed(db_, key, size, produce);
  used_ = after;
}

// Writer threads with a finished flag each. `joinFinished` reaps only threads whose work is done,
// so its joins return promptly; the destructor joins all, waiting for unfinished writes.
struct LocalStore::Background {
  std::mutex mu;
  // Each writer and whether it has finished (so it can be joined at once).
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> writers;

  void joinFinished() {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = writers.begin(); it != writers.end();) {
      if (it->second->load()) {
        it->first.join();
        it = writers.erase(it);
      } else {
        ++it;
      }
    }
  }
  ~Background() {
    for (auto& w : writers) w.first.join();
  }
};

Task<void> LocalStore::setItemInBackground(EventLoop& loop, std::string key, std::function<uint64_t()> size,
                                           Producer produce) {
  // A second connection to ":memory:" would open a separate empty database, so the value is
  // written here on the loop connection.
  if (path_ == ":memory:") {
    setItemStreamed(key, size(), produce);
    co_return;
  }
  // What the other keys use now; the writer checks the quota once it knows the size.
  const uint64_t others = used_ - storedSize(key);
  const uint64_t quota = quota_;
  co_await onWriterThread(loop, [key, size = std::move(size), produce = std::move(produce), others,
                                 quota](sqlite3* db) mutable {
    const uint64_t n = size();
    if (others + key.size() + n > quota) throw StoreFullError();
    write_streamed(db, key, n, produce);
  });
}

Task<void> LocalStore::onWriterThread(EventLoop& loop, std::function<void(sqlite3*)> work) {
  auto pair = make_deferred<void>();
  Resolver<void> resolver = pair.second;
  // Reaps finished threads before adding another, so the list does not grow with every background
  // write.
  background_->joinFinished();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The loop is captured by reference and the path by value. The thread uses no member of the
  // store, and its connection is closed whether `work` succeeds or throws.
  std::thread writer([path = path_, work = std::move(work), resolver, finished, &loop]() mutable {
    std::exception_ptr failure;
    try {
      sqlite3* db = open_db(path).db;
      if (!db) throw StoreError("cannot open the store at " + path);
      try {
        work(db);
      } catch (...) {
        sqlite3_close(db);
        throw;
      }
      sqlite3_close(db);
    } catch (...) {
      failure = std::current_exception();
    }
    // The result is posted, so the resolver runs on the loop thread.
    loop.post([resolver, failure]() mutable {
      if (failure) resolver.reject(failure);
      else resolver.resolve();
    });
    // Set after the post, so a thread marked finished has nothing left to do but return.
    finished->store(true);
  });
  {
    std::lock_guard<std::mutex> lock(background_->mu);
    background_->writers.emplace_back(std::move(writer), finished);
  }
  // Copied before suspending; the shared flag outlives the store, so it can still be read after
  // destruction.
  auto alive = alive_;
  co_await std::move(pair.first);
  // Other writes may have run meanwhile: count afresh.
  if (*alive) recount();
}

void LocalStore::removeItem(const std::string& key) {
  // Read before deleting; for an absent key it is 0, the delete still succeeds, and `used_` is
  // unchanged.
  const uint64_t oldSize = storedSize(key);
  sqlite3_reset(del_);
  sqlite3_bind_text(del_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  int rc = sqlite3_step(del_);
  sqlite3_reset(del_);
  sqlite3_clear_bindings(del_);
  if (rc != SQLITE_DONE) throw StoreError(sqlite3_errmsg(db_));
  used_ -= oldSize;
}

void LocalStore::putRecord(const std::string& collection, std::string_view id, int64_t position,
                           std::string_view value) {
  // No quota check, since records are outside `used_`; only a full disk refuses the write.
  const uint64_t size = id.size() + value.size();
  sqlite3_reset(putRecord_);
  sqlite3_bind_text(putRecord_, 1, collection.data(), static_cast<int>(collection.size()), SQLITE_STATIC);
  sqlite3_bind_text(putRecord_, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  sqlite3_bind_int64(putRecord_, 3, position);
  sqlite3_bind_int64(putRecord_, 4, static_cast<sqlite3_int64>(size));
  // A null pointer would store NULL, which the column refuses: an empty
  // value is an empty blob.
  sqlite3_bind_blob64(putRecord_, 5, value.data() ? value.data() : "", value.size(), SQLITE_STATIC);
  const int rc = sqlite3_step(putRecord_);
  sqlite3_reset(putRecord_);
  sqlite3_clear_bindings(putRecord_);
  if (rc == SQLITE_FULL) throw StoreFullError();
  if (rc != SQLITE_DONE) throw StoreError(sqlite3_errmsg(db_));
}

// Removing an absent id is not an error.
void LocalStore::removeRecord(const std::string& collection, std::string_view id) {
  sqlite3_reset(delRecord_);
  sqlite3_bind_text(delRecord_, 1, collection.data(), static_cast<int>(collection.size()), SQLITE_STATIC);
  sqlite3_bind_text(delRecord_, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(delRecord_);
  sqlite3_reset(delRecord_);
  sqlite3_clear_bindings(delRecord_);
  if (rc != SQLITE_DONE) throw StoreError(sqlite3_errmsg(db_));
}

// Strictly below: a record at exactly `position` is kept. The statement is prepared for each call
// rather than cached.
void LocalStore::removeRecordsBefore(const std::string& collection, int64_t position) {
  sqlite3_stmt* del = nullptr;
  if (sqlite3_prepare_v2(db_, "DELETE FROM records WHERE collection = ? AND position < ?", -1, &del, nullptr) !=
      SQLITE_OK) {
    throw StoreError(sqlite3_errmsg(db_));
  }
  sqlite3_bind_text(del, 1, collection.data(), static_cast<int>(collection.size()), SQLITE_STATIC);
  sqlite3_bind_int64(del, 2, position);
  const int rc = sqlite3_step(del);
  sqlite3_finalize(del);
  if (rc != SQLITE_DONE) throw StoreError(sqlite3_errmsg(db_));
}

namespace {

// Runs `sql` (a query over one collection, with an optional position) and
// hands each row's id, position and, when selected, value to `each`.
size_t each_record(sqlite3* db, const char* sql, const std::string& collection, std::optional<int64_t> minPosition,
                   const LocalStore::RecordSink& each) {
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) != SQLITE_OK) throw StoreError(sqlite3_errmsg(db));
  struct Finalizer {
    sqlite3_stmt* q;
    ~Finalizer() { sqlite3_finalize(q); }
  } finalizer{q};
  sqlite3_bind_text(q, 1, collection.data(), static_cast<int>(collection.size()), SQLITE_STATIC);
  if (minPosition) sqlite3_bind_int64(q, 2, *minPosition);
  // The query's column count decides whether values are read: with two columns each value view is
  // empty.
  const bool values = sqlite3_column_count(q) > 2;
  size_t n = 0;
  int rc;
  while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
    // The id is read as a blob so its bytes are taken with their exact length; an empty id may
    // come back as a null pointer, which becomes an empty view.
    const auto* id = static_cast<const char*>(sqlite3_column_blob(q, 0));
    const std::string_view idView(id ? id : "", static_cast<size_t>(sqlite3_column_bytes(q, 0)));
    const int64_t position = sqlite3_column_int64(q, 1);
    const auto* value = values ? static_cast<const char*>(sqlite3_column_blob(q, 2)) : nullptr;
    each(idView, position,
         std::string_view(value ? value : "", values ? static_cast<size_t>(sqlite3_column_bytes(q, 2)) : 0));
    ++n;
  }
  if (rc != SQLITE_DONE) throw StoreError(sqlite3_errmsg(db));
  return n;
}

}  // namespace

size_t LocalStore::readRecords(const std::string& collection, const RecordSink& each) {
  return each_record(db_, "SELECT id, position, value FROM records WHERE collection = ? ORDER BY position",
                     collection, std::nullopt, each);
}

size_t LocalStore::readRecordKeys(const std::string& collection, const KeySink& each) {
  // Selects only columns that the `records_keys` index holds, so the values are not read.
  return each_record(db_, "SELECT id, position FROM records WHERE collection = ? ORDER BY position", collection,
                     std::nullopt, [&each](std::string_view id, int64_t position, std::string_view) { each(id, position); });
}

size_t LocalStore::readRecordsFrom(const std::string& collection, int64_t minPosition, const RecordSink& each) {
  return each_record(db_,
                     "SELECT id, position, value FROM records WHERE collection = ? AND position >= ? "
                     "ORDER BY position",
                     collection, minPosition, each);
}

void LocalStore::replaceRecords(const std::string& collection, const RecordProducer& produce) {
  replace_records(db_, collection, produce);
}

Task<void> LocalStore::replaceRecordsInBackground(EventLoop& loop, std::string collection, RecordProducer produce) {
  // Same reason as in `setItemInBackground`: a second connection would not see this in-memory
  // database.
  if (path_ == ":memory:") {
    replaceRecords(collection, produce);
    co_return;
  }
  co_await onWriterThread(loop,
                          [collection, produce = std::move(produce)](sqlite3* db) { replace_records(db, collection, produce); });
}

}  // namespace orlinde
