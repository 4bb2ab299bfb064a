// A vault held in memory for the index and watcher tests: files map to their
// Markdown (or to a conversion failure) and a modification time. Every
// operation completes on a later turn of the loop, as the real vault does, so
// rebuilds and updates can interleave.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/index_source.hpp"
#include "platform/manual_loop.hpp"
#include "platform/task.hpp"

namespace orlinde::testing {

class MemorySource : public DocumentSource {
 public:
  explicit MemorySource(EventLoop& loop, std::string root = "/vault") : loop_(loop), root_(std::move(root)) {}

  struct File {
    std::optional<std::string> markdown;  // nullopt: conversion fails
    int64_t mtime = 1;
  };

  void put(const std::string& path, std::optional<std::string> markdown, int64_t mtime = 1) {
    if (!files_.count(path)) order_.push_back(path);
    files_[path] = File{std::move(markdown), mtime};
  }
  void erase(const std::string& path) {
    files_.erase(path);
    std::erase(order_, path);
  }
  bool failListing = false;
  int listCalls = 0;
  int convertCalls = 0;
  std::function<void(const std::string&)> onConvert;  // called as each conversion starts

  std::string vaultPath() const override { return root_; }

  Task<std::vector<std::string>> listNotes() override {
    ++listCalls;
    co_await later();
    if (failListing) throw Error("listing failed");
    co_return order_;
  }
  Task<std::string> convertToMarkdown(std::string path) override {
    ++convertCalls;
    if (onConvert) onConvert(path);
    co_await later();
    auto it = files_.find(path);
    if (it == files_.end() || !it->second.markdown) throw Error("cannot convert " + path);
    co_return *it->second.markdown;
  }
  Task<std::optional<int64_t>> modifiedTime(std::string path) override {
    co_await later();
    auto it = files_.find(path);
    if (it == files_.end() || it->second.mtime <= 0) co_return std::nullopt;
    co_return it->second.mtime;
  }

 private:
  Deferred<void> later() {
    auto deferredPair = make_deferred<void>();
    auto& deferred = deferredPair.first;
    auto& resolver = deferredPair.second;
    loop_.post([resolver]() mutable { resolver.resolve(); });
    return std::move(deferred);
  }
  EventLoop& loop_;
  std::string root_;
  std::map<std::string, File> files_;
  std::vector<std::string> order_;
};

// Runs `task` to its end on `loop` (posted work only; timers need the clock
// advanced) and returns its value or rethrows its error.
template <typename T>
T finish(ManualLoop& loop, Task<T> task) {
  std::exception_ptr error;
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  auto wrapper = [](Task<T> t, auto* out) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      out->emplace(true);
    } else {
      out->emplace(co_await std::move(t));
    }
  };
  spawn(wrapper(std::move(task), &value), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  if (!loop.runUntil([&] { return done; })) throw std::runtime_error("task did not finish");
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace orlinde::testing
