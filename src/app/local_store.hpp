// `LocalStore`: the persistent per-user map from key to text that every
// service uses for state that outlives a run. SQLite in WAL mode; a value
// returned by `setItem` is on disk (a kill -9 right after keeps it). The store
// has a size quota: a `setItem` that would exceed it throws `StoreFullError`
// and leaves the earlier value in place.
// Thread: loop thread only (synchronous by contract); `setItemInBackground`
// does its writing on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/task.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orlinde {

class EventLoop;

class StoreFullError : public Error {
 public:
  StoreFullError() : Error("本地存储空间已满", "QUOTA_EXCEEDED") {}
  std::string name() const override { return "StoreFullError"; }
};

class StoreError : public Error {
 public:
  explicit StoreError(const std::string& message) : Error(message, "STORE_ERROR") {}
  std::string name() const override { return "StoreError"; }
};

class LocalStore {
 public:
  // 256 MiB for settings and conversations (the knowledge index's records
  // do not count).
  static constexpr uint64_t kDefaultQuotaBytes = 256ull * 1024 * 1024;

  struct OpenResult;
  // Opens (creating) the store file at `path`. A damaged file (SQLite finds
  // it corrupt, not a database, or failing its integrity check) is moved
  // aside to "<path>.corrupt-<ms>" and a fresh store is started; the result
  // says where the old file went. Any other failure (a busy, full or
  // read-only disk, an I/O error) raises StoreError and touches nothing.
  static OpenResult open(const std::string& path, uint64_t quotaBytes = kDefaultQuotaBytes);
  // A store that lives only in memory (tests).
  static std::unique_ptr<LocalStore> inMemory(uint64_t quotaBytes = kDefaultQuotaBytes);

  ~LocalStore();
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  std::optional<std::string> getItem(const std::string& key);
  // Reads a value in pieces, for values too large to want in memory twice:
  // `consume` gets a function that fills a buffer with the next bytes and
  // returns how many (0 at the end). False when the key is absent.
  using PieceReader = std::function<size_t(char*, size_t)>;
  bool readItem(const std::string& key, const std::function<void(const PieceReader&)>& consume);
  // Throws StoreFullError when the quota would be exceeded, StoreError otherwise.
  void setItem(const std::string& key, const std::string& value);
  // Writes a value of exactly `size` bytes that `produce` hands to its sink
  // in consecutive pieces, so a large value never has to exist in memory in
  // one piece. All or nothing, like setItem; a producer that throws or
  // produces a different length leaves the earlier value in place.
  using Sink = std::function<void(std::string_view)>;
  using Producer = std::function<void(const Sink&)>;
  void setItemStreamed(const std::string& key, uint64_t size, const Producer& produce);
  // Like setItemStreamed, but sized, produced and written on a thread of its
  // own through a second connection to the file, so the loop stays free for
  // the second or so that a value of a hundred megabytes takes; the loop's
  // own writes meanwhile wait for it as for another process. `size` and
  // `produce` run on that thread and may only read data that nothing changes
  // until this resumes (on `loop`, once the value is on disk, or with the
  // error). The store finishes such a write before it closes. A store in
  // memory writes at once.
  Task<void> setItemInBackground(EventLoop& loop, std::string key, std::function<uint64_t()> size,
                                 Producer produce);
  void removeItem(const std::string& key);

  // Collections of records, for data made of many parts that change one at a
  // time (the knowledge index's documents): each record has a text id, a
  // position that orders the collection, and a value. Writing one record
  // costs that record, not the collection. Records do not count towards the
  // quota, which is meant for settings values and conversations (a large
  // vault's documents alone are several times its size); a disk that is full
  // still fails a write with StoreFullError, changing nothing.
  using RecordSink = std::function<void(std::string_view id, int64_t position, std::string_view value)>;
  using RecordProducer = std::function<void(const RecordSink&)>;
  // Adds the record or replaces the one with the same id.
  void putRecord(const std::string& collection, std::string_view id, int64_t position, std::string_view value);
  void removeRecord(const std::string& collection, std::string_view id);
  // Removes every record of `collection` whose position is below `position`.
  void removeRecordsBefore(const std::string& collection, int64_t position);
  // Hands every record to `each` in position order (the views live until
  // `each` returns). The number of records.
  size_t readRecords(const std::string& collection, const RecordSink& each);
  // Every record's id and position in position order, without the values
  // (the views live until `each` returns).
  using KeySink = std::function<void(std::string_view id, int64_t position)>;
  size_t readRecordKeys(const std::string& collection, const KeySink& each);
  // The records at `minPosition` or later, in position order.
  size_t readRecordsFrom(const std::string& collection, int64_t minPosition, const RecordSink& each);
  // Replaces the whole collection with the records `produce` hands to its
  // sink, all or nothing.
  void replaceRecords(const std::string& collection, const RecordProducer& produce);
  // The same on a thread of its own through a second connection, as
  // setItemInBackground (same rules for `produce`).
  Task<void> replaceRecordsInBackground(EventLoop& loop, std::string collection, RecordProducer produce);

  uint64_t quota() const { return quota_; }
  void setQuota(uint64_t bytes) { quota_ = bytes; }
  // Bytes of all keys and values (records not included).
  uint64_t usedBytes() const { return used_; }
  const std::string& path() const { return path_; }

 private:
  LocalStore(sqlite3* db, std::string path, uint64_t quota);
  // Runs `work` on a thread of its own with a second connection to the file,
  // resumes on the loop when it is done (re-raising its failure) and counts
  // the sizes afresh.
  Task<void> onWriterThread(EventLoop& loop, std::function<void(sqlite3*)> work);
  void prepare();
  // Sums the stored sizes afresh.
  void recount();
  uint64_t storedSize(const std::string& key);
  // Finds the value and hands `consume` its length and a reader of it.
  bool withValue(const std::string& key, const std::function<void(uint64_t length, const PieceReader&)>& consume);
  sqlite3* db_;
  std::string path_;
  uint64_t quota_;
  uint64_t used_ = 0;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* del_ = nullptr;
  sqlite3_stmt* putRecord_ = nullptr;
  sqlite3_stmt* delRecord_ = nullptr;
  struct Background;
  std::unique_ptr<Background> background_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct LocalStore::OpenResult {
  std::unique_ptr<LocalStore> store;
  std::optional<std::string> movedAsideTo;
};

}  // namespace orlinde
