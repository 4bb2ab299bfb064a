/*
 * Turns streamed bytes into reply text in three stages, each with its own carry-over. The decoder
 * holds an incomplete character in `pending_`, the line reader holds the unfinished line in
 * `buffer_`, and the chat parser gathers `text_` and the first `error_`. Each `feed` runs the
 * stages in order on one chunk. `finish` must come last, to flush held bytes and read a final line
 * that lacks its newline.
 */
#include "models/sse_reader.hpp"

#include "models/event_scan.hpp"
#include "models/model_errors.hpp"
#include "platform/text.hpp"

#include <cstdint>
#include <cstring>

namespace orlinde {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Decodes as much of `p[0..n)` as forms whole characters; returns the bytes
// consumed (a trailing incomplete character is left for the next chunk).
size_t decode_span(const unsigned char* p, size_t n, std::string& out) {
  size_t i = 0;
  size_t run = 0;  // start of the bytes that are valid and copied as they are
  while (i < n) {
    // Skips plain ASCII eight bytes at a time: a word with no high bit set in any byte holds no
    // multi-byte character, so it stays in the run copied as it is.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    // Each lead byte sets the count of continuation bytes and the allowed range of the first one.
    // The narrowed ranges after E0, ED, F0 and F4 reject overlong forms, surrogates and values
    // past the Unicode maximum; every other non-ASCII byte falls to the else branch.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2;
      lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      need = 2;
    } else if (c == 0xED) {
      need = 2;
      hi = 0x9F;
    } else if (c == 0xF0) {
      need = 3;
      lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3;
      hi = 0x8F;
    } else {
      out.append(reinterpret_cast<const char*>(p + run), i - run);
      out.append(kReplacement);
      run = ++i;
      continue;
    }
    size_t j = i + 1;
    bool bad = false;
    for (int k = 0; k < need; ++k, ++j) {
      // Example: a chunk ending in E2 82 stops here with j past the end. The valid run before E2
      // is copied, and the two bytes are returned unconsumed for `decode` to keep in `pending_`.
      if (j >= n) {
        out.append(reinterpret_cast<const char*>(p + run), i - run);
        return i;
      }
      unsigned char b = p[j];
      if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) {
        bad = true;
        break;
      }
    }
    if (bad) {
      // The offending byte starts over as the next character.
      out.append(reinterpret_cast<const char*>(p + run), i - run);
      out.append(kReplacement);
      i = j;
      run = i;
      continue;
    }
    i = j;
  }
  out.append(reinterpret_cast<const char*>(p + run), n - run);
  return n;
}

// Follows JavaScript truthiness for null, booleans, numbers and strings: null, false, 0 and "" are
// false, while any array or object, even an empty one, is true.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return true;
}

}  // namespace

void Utf8StreamDecoder::decode(std::string_view bytes, std::string& out) {
  size_t before = out.size();
  // With nothing held back, the chunk is decoded without a copy; otherwise the held bytes are
  // joined in front, so a character split across chunks is completed.
  if (pending_.empty()) {
    size_t used = decode_span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
    pending_.assign(bytes.substr(used));
  } else {
    std::string joined = pending_;
    joined.append(bytes);
    size_t used = decode_span(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), out);
    pending_ = joined.substr(used);
  }
  // The mark is looked for only at the first output produced, so a mark split over chunks is still
  // removed once its last byte arrives, and a mark later in the text is kept.
  if (!started_ && out.size() > before) {
    started_ = true;
    if (std::string_view(out).substr(before, kBom.size()) == kBom) out.erase(before, kBom.size());
  }
}

void Utf8StreamDecoder::finish(std::string& out) {
  if (!pending_.empty()) out.append(kReplacement);
  pending_.clear();
}

void SseLineReader::feed(std::string_view bytes, const PayloadFn& onPayload) {
  if (stopped_) return;
  decoder_.decode(bytes, buffer_);
  takeLines(onPayload);
  // Checked after complete lines are taken, so only the unfinished tail counts toward the limit;
  // the buffer is freed since nothing more will be read.
  if (!stopped_ && buffer_.size() > kMaxLineBytes) {
    lineTooLong_ = true;
    stopped_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
}

void SseLineReader::takeLines(const PayloadFn& onPayload) {
  // `start` is where the current line begins and `from` is where the search resumes. Bytes below
  // `scanned_` were searched on an earlier feed, which keeps the work linear when one long line
  // arrives in many small chunks.
  size_t start = 0, from = scanned_;
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(buffer_.data() + from, '\n', buffer_.size() - from));
    if (!nl) break;
    size_t end = static_cast<size_t>(nl - buffer_.data());
    handleLine(std::string_view(buffer_).substr(start, end - start), onPayload);
    start = from = end + 1;
    if (stopped_) {
      buffer_.clear();
      scanned_ = 0;
      return;
    }
  }
  buffer_.erase(0, start);
  scanned_ = buffer_.size();
}

void SseLineReader::handleLine(std::string_view line, const PayloadFn& onPayload) {
  line = trim_js(line);
  // The prefix match is case-sensitive and needs no space after the colon; a bare "data:" still
  // hands on an empty payload.
  if (line.size() < 5 || line.compare(0, 5, "data:") != 0) return;
  std::string_view payload = trim_js(line.substr(5));
  if (payload == "[DONE]") return;
  onPayload(payload);
}

void SseLineReader::finish(const PayloadFn& onPayload) {
  if (stopped_) return;
  decoder_.finish(buffer_);
  takeLines(onPayload);
  if (!stopped_ && !trim_js(buffer_).empty()) handleLine(buffer_, onPayload);
  buffer_.clear();
  scanned_ = 0;
}

std::optional<std::string> chat_delta_text(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  auto choices = event.find("choices");
  if (choices == event.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json& first = (*choices)[0];
  if (!first.is_object()) return std::nullopt;
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return std::nullopt;
  auto content = delta->find("content");
  if (content == delta->end() || !content->is_string() || content->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return content->get<std::string>();
}

std::string chat_message_text(const Json& reply) {
  if (!reply.is_object()) return {};
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return {};
  const Json& first = (*choices)[0];
  if (!first.is_object()) return {};
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return {};
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return {};
  return content->get<std::string>();
}

std::optional<std::string> event_error_text(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  auto it = event.find("error");
  if (it == event.end() || !truthy(*it)) return std::nullopt;
  // Example: {"error":"busy"} gives busy; {"error":{"message":"x"}} gives x; {"error":{"code":5}}
  // gives the dump {"code":5}; {"error":0} or {"error":""} gives nullopt.
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    auto m = it->find("message");
    if (m != it->end() && m->is_string() && !m->get_ref<const std::string&>().empty()) return m->get<std::string>();
  }
  return it->dump();
}

void ChatStreamParser::feed(std::string_view bytes, const DeltaFn& onDelta) {
  lines_.feed(bytes, [&](std::string_view payload) { handlePayload(payload, onDelta); });
  // An error already taken from an event is kept; the size is written in whole MiB, 8 for the
  // current limit.
  if (lines_.lineTooLong() && !error_) {
    error_ = network_error_message("event-stream line longer than " +
                                   std::to_string(SseLineReader::kMaxLineBytes / (1024 * 1024)) + " MiB");
  }
}

void ChatStreamParser::finish(const DeltaFn& onDelta) {
  lines_.finish([&](std::string_view payload) { handlePayload(payload, onDelta); });
}

void ChatStreamParser::handlePayload(std::string_view payload, const DeltaFn& onDelta) {
  EventScan scan = scan_chat_event(payload);
  // Rejected payloads are dropped. An Ok scan supplies the content and the raw error text without
  // a full parse, and any other result falls back to parsing the whole payload.
  if (scan.result == EventScan::Result::Invalid) return;
  if (scan.result == EventScan::Result::Ok) {
    if (scan.content && !scan.content->empty()) {
      text_ += *scan.content;
      onDelta(*scan.content);
    }
    // The raw error text is wrapped in an object so `event_error_text` applies the same rules as
    // the parsed path; stopping the reader drops the payloads still left in the current chunk.
    if (honourErrors_ && scan.errorJson) {
      Json event = Json::object();
      event["error"] = parse_json(*scan.errorJson).value_or(Json(Json::value_t::discarded));
      if (auto err = event_error_text(event)) {
        error_ = std::move(err);
        lines_.stop();
      }
    }
    return;
  }
  Json event = parse_json(payload).value_or(Json(Json::value_t::discarded));
  if (event.is_discarded()) return;
  if (auto delta = chat_delta_text(event)) {
    text_ += *delta;
    onDelta(*delta);
  }
  if (honourErrors_) {
    if (auto err = event_error_text(event)) {
      error_ = std::move(err);
      lines_.stop();
    }
  }
}

}  // namespace orlinde
