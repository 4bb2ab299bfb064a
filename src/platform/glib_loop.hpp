// Production event loop on the thread-default GLib main context. GTK and the
// server host both run it; timers and posted work are GLib sources.
#pragma once

#include <glib.h>

#include <map>
#include <mutex>

#include "platform/event_loop.hpp"

namespace orlinde {

class GLibLoop : public EventLoop {
 public:
  // Uses `ctx` (the global default context when null).
  explicit GLibLoop(GMainContext* ctx = nullptr);
  ~GLibLoop() override;

  void post(std::function<void()> fn) override;
  TimerId setTimeout(int64_t ms, std::function<void()> fn) override;
  void clearTimeout(TimerId id) override;
  int64_t now() const override;

  // Runs until `quit`. Not needed under GTK, which runs the same context.
  void run();
  void quit();
  GMainContext* context() const { return ctx_; }

 private:
  struct Timer;
  static gboolean fireTimer(gpointer data);
  GMainContext* ctx_;
  GMainLoop* loop_;
  TimerId nextId_ = 1;
  std::map<TimerId, GSource*> timers_;
};

}  // namespace orlinde
