// Reading a chat reply sent as server-sent events. Three layers, each usable
// alone: `Utf8StreamDecoder` turns bytes into text without splitting a
// character across chunks; `SseLineReader` cuts the text into lines and
// hands on each "data:" payload; `ChatStreamParser` reads the payloads as
// chat-completion chunks and reports every non-empty piece of reply text the
// moment its chunk is parsed.
// Thread: any (no shared state).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace orlinde {

// UTF-8 decoding across chunk boundaries: an incomplete character at the end
// of a chunk waits for the next one; malformed bytes become U+FFFD, as a
// browser's text decoder does. A byte-order mark at the very start is dropped.
class Utf8StreamDecoder {
 public:
  // Appends the decoded text of `bytes` to `out`.
  void decode(std::string_view bytes, std::string& out);
  // End of input: an incomplete character left over becomes U+FFFD.
  void finish(std::string& out);

 private:
  std::string pending_;
  bool started_ = false;
};

// Lines end at "\n"; each line is trimmed (which also drops a "\r"); lines
// that do not begin with "data:" (comments, "event:", "id:", blank) are
// ignored; the payload after "data:" is trimmed; "[DONE]" is skipped without
// ending the stream. Each byte is looked at once, however the line is split
// into chunks; a line longer than `kMaxLineBytes` stops the reader with
// `lineTooLong()` set (a peer sending one endless line would otherwise
// take all memory).
class SseLineReader {
 public:
  static constexpr size_t kMaxLineBytes = 8 * 1024 * 1024;
  using PayloadFn = std::function<void(std::string_view payload)>;
  void feed(std::string_view bytes, const PayloadFn& onPayload);
  // Body ended: a non-blank remainder without its newline is still read.
  void finish(const PayloadFn& onPayload);
  // Makes the reader ignore everything after the current payload.
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }
  bool lineTooLong() const { return lineTooLong_; }

 private:
  void takeLines(const PayloadFn& onPayload);
  static void handleLine(std::string_view line, const PayloadFn& onPayload);
  Utf8StreamDecoder decoder_;
  std::string buffer_;
  // Bytes at the start of `buffer_` already known to hold no "\n".
  size_t scanned_ = 0;
  bool stopped_ = false;
  bool lineTooLong_ = false;
};

// Text at choices[0].delta.content of an event, when it is a non-empty string.
std::optional<std::string> chat_delta_text(const Json& event);
// Text at choices[0].message.content of a whole JSON reply ("" when missing).
std::string chat_message_text(const Json& reply);
// The `error` member of a gateway event as a message, when it is set (truthy).
std::optional<std::string> event_error_text(const Json& event);

class ChatStreamParser {
 public:
  using DeltaFn = std::function<void(const std::string& text)>;
  // `honourErrors`: an event with an `error` member ends the stream (gateway).
  explicit ChatStreamParser(bool honourErrors = false) : honourErrors_(honourErrors) {}

  // Parses one chunk of the body, calling `onDelta` for each piece of text.
  void feed(std::string_view bytes, const DeltaFn& onDelta);
  void finish(const DeltaFn& onDelta);
  // Nothing more is read or delivered, not even the rest of the current chunk.
  void stop() { lines_.stop(); }

  // The reply so far.
  const std::string& text() const { return text_; }
  // Set once an event carried an error (or a line was too long); nothing is
  // read after it.
  const std::optional<std::string>& error() const { return error_; }

 private:
  void handlePayload(std::string_view payload, const DeltaFn& onDelta);
  bool honourErrors_;
  SseLineReader lines_;
  std::string text_;
  std::optional<std::string> error_;
};

}  // namespace orlinde
