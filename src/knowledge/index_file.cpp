/*
 * Writes and reads the knowledge index file: a 32-byte header (magic, format version, a word that
 * must be zero, payload length, XXH3 checksum of the payload), then a varint payload. The payload
 * holds the generation, the covered position plus one, each document's id, title, content length
 * and two field lengths, the terms, each field's postings, and last all contents back to back.
 * Writing streams the payload through PayloadWriter into a temporary file, fills the header in
 * last, then renames the file over the target. Reading checks the header and checksum before
 * Cursor parses anything, and contents can stay views into a shared read-only mapping of the file.
 */
#include "knowledge/index_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/error.hpp"

namespace orlinde {
namespace {

// Header layout: magic at 0, version u32 at 8, a u32 that must be 0 at 12, payload length u64 at
// 16, checksum u64 at 24.
constexpr char kMagic[8] = {'O', 'R', 'L', 'K', 'I', 'D', 'X', '\x1a'};
constexpr size_t kHeaderBytes = 32;

// Little-endian whatever the host order, e.g. put_u32(at, 0x01020304) writes 04 03 02 01.
void put_u32(unsigned char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_u64(unsigned char* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get_u32(const unsigned char* at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{at[i]} << (8 * i);
  return v;
}
uint64_t get_u64(const unsigned char* at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{at[i]} << (8 * i);
  return v;
}

// Reads errno itself, so it must run right after the failing call, or errno must be restored first
// as the rename path does.
[[noreturn]] void fail_write(const std::string& what, const std::string& path) {
  throw Error("cannot write the knowledge index " + path + ": " + what + ": " + std::strerror(errno),
              "INDEX_FILE_WRITE");
}

// The payload, buffered, hashed as it goes out.
class PayloadWriter {
 public:
  PayloadWriter(int fd, const std::string& path) : fd_(fd), path_(path), state_(XXH3_createState()) {
    if (!state_) throw std::bad_alloc();
    XXH3_64bits_reset(state_);
    buf_.reserve(kBuffer);
  }
  ~PayloadWriter() { XXH3_freeState(state_); }
  PayloadWriter(const PayloadWriter&) = delete;
  PayloadWriter& operator=(const PayloadWriter&) = delete;

  // LEB128: seven bits at a time, low bits first, high bit set on all but the last byte; 300
  // becomes 0xAC 0x02.
  void varint(uint64_t v) {
    while (v >= 0x80) {
      buf_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    buf_.push_back(static_cast<char>(v));
    // Checked only after a whole varint, so the buffer may pass kBuffer by at most one varint
    // before flushing.
    if (buf_.size() >= kBuffer) flush();
  }
  void bytes(std::string_view s) {
    varint(s.size());
    raw(s);
  }
  void raw(std::string_view s) {
    // Pieces of a quarter of the buffer or more go straight out; flushing first keeps the bytes in
    // order.
    if (s.size() >= kBuffer / 4) {
      flush();
      out(s);
    } else {
      buf_.append(s);
      if (buf_.size() >= kBuffer) flush();
    }
  }
  // Flushes and returns (length, checksum).
  std::pair<uint64_t, uint64_t> finish() {
    // The length counts payload bytes only; the caller writes the header separately.
    flush();
    return {length_, XXH3_64bits_digest(state_)};
  }

 private:
  static constexpr size_t kBuffer = 1 << 20;
  void flush() {
    out(buf_);
    buf_.clear();
  }
  // Hash and length take the bytes before they are written, so both cover exactly what is sent;
  // short writes loop, EINTR retries, an error or a zero-byte write throws.
  void out(std::string_view s) {
    XXH3_64bits_update(state_, s.data(), s.size());
    length_ += s.size();
    while (!s.empty()) {
      const ssize_t n = ::write(fd_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail_write("write", path_);
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  int fd_;
  // A reference to the caller's string, which must outlive the writer.
  const std::string& path_;
  XXH3_state_t* state_;
  std::string buf_;
  uint64_t length_ = 0;
};

// The field order here must match parse_payload and map_index_texts. Unpacked postings store the
// first document of a term as is and each later one as the gap minus one, since numbers rise
// strictly within a term: documents 3, 4, 9 are written 3, 0, 4.
void write_payload(PayloadWriter& w, const KnowledgeIndex::Image& image, int64_t covered, uint64_t generation) {
  w.varint(generation);
  // Stored plus one so the lowest accepted value, -1, fits an unsigned varint.
  w.varint(static_cast<uint64_t>(covered + 1));
  w.varint(image.docs.size());
  for (size_t i = 0; i < image.docs.size(); ++i) {
    const KnowledgeDocument& d = *image.docs[i];
    w.bytes(d.id);
    w.bytes(d.title);
    w.varint(d.content.size());
    w.varint(image.len[0][i]);
    w.varint(image.len[1][i]);
  }
  w.varint(image.termEnds.size());
  uint64_t from = 0;
  for (const uint64_t to : image.termEnds) {
    w.bytes(std::string_view(image.termBytes).substr(from, to - from));
    from = to;
  }
  for (int f = 0; f < 2; ++f) {
    if (image.packed) {
      w.varint(image.packedTotal[f]);
      w.raw(image.packedPostings[f]);
      continue;
    }
    w.varint(image.postings[f].size());
    size_t at = 0;
    for (const uint32_t count : image.count[f]) {
      w.varint(count);
      for (uint32_t k = 0; k < count; ++k, ++at) {
        const auto& p = image.postings[f][at];
        w.varint(k == 0 ? p.doc : p.doc - image.postings[f][at - 1].doc - 1);
        w.varint(p.tf);
      }
    }
  }
  // Contents come last, so a reader can take them as the payload's tail without parsing the
  // postings.
  for (const DocumentPtr& d : image.docs) w.raw(d->content);
}

// Rejects truncated sequences, overlong forms, surrogates and code points above U+10FFFF; C0 80
// decodes to 0, below the two-byte minimum 0x80, and fails.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
    else return false;
    // The lead byte plus n continuation bytes need n + 1 bytes left.
    if (static_cast<size_t>(end - p) <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[k] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

// Reads the payload; every count is checked against the bytes left before
// anything is reserved for it, so a damaged count cannot ask for more
// memory than a few times the file's size.
class Cursor {
 public:
  explicit Cursor(std::string_view s)
      : p_(reinterpret_cast<const unsigned char*>(s.data())), end_(p_ + s.size()) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return p_ == end_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return fail();
      const unsigned char b = *p_++;
      // At shift 63 only one bit is left in 64, so a tenth byte above 1 would overflow.
      if (shift == 63 && b > 1) return fail();
      v |= uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) return v;
    }
    return fail();
  }
  // A count of items of at least `minBytes` each.
  uint64_t count(size_t minBytes) {
    const uint64_t n = varint();
    // With 10 bytes left and minBytes 2, any count above 5 fails.
    if (n > left() / minBytes) return fail();
    return n;
  }
  uint32_t u32() {
    const uint64_t v = varint();
    if (v > UINT32_MAX) return static_cast<uint32_t>(fail());
    return static_cast<uint32_t>(v);
  }
  std::string_view bytes() { return take(varint()); }
  std::string_view take(uint64_t n) {
    if (!ok_ || n > left()) {
      fail();
      return {};
    }
    const std::string_view out(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return out;
  }

 private:
  // Jumping to the end makes every later read fail and return 0, so a run of reads can be checked
  // once with ok().
  uint64_t fail() {
    ok_ = false;
    p_ = end_;
    return 0;
  }
  const unsigned char* p_;
  const unsigned char* end_;
  bool ok_ = true;
};

// The header's checks; the payload when they pass.
std::optional<std::string_view> checked_payload(std::string_view bytes) {
  if (bytes.size() < kHeaderBytes) return std::nullopt;
  const auto* h = reinterpret_cast<const unsigned char*>(bytes.data());
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0 || get_u32(h + 8) != kIndexFileVersion || get_u32(h + 12) != 0)
    return std::nullopt;
  const std::string_view payload = bytes.substr(kHeaderBytes);
  if (get_u64(h + 16) != payload.size()) return std::nullopt;
  if (XXH3_64bits(payload.data(), payload.size()) != get_u64(h + 24)) return std::nullopt;
  return payload;
}

}  // namespace

void write_index_file(const std::string& path, const KnowledgeIndex::Image& image, int64_t covered,
                      uint64_t generation) {
  // Stored as covered + 1, so -1 is the lowest value that fits.
  if (covered < -1) throw std::invalid_argument("covered position below -1");
  const std::string tmp = path + ".tmp";
  // O_TRUNC overwrites any leftover temporary file; O_NOFOLLOW refuses a symbolic link there. A
  // zeroed header reserves the space until the length and checksum are known.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail_write("open", tmp);
  try {
    unsigned char header[kHeaderBytes] = {};
    if (::write(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) fail_write("write", tmp);
    PayloadWriter w(fd, tmp);
    write_payload(w, image, covered, generation);
    const auto [length, checksum] = w.finish();
    std::memcpy(header, kMagic, sizeof kMagic);
    put_u32(header + 8, kIndexFileVersion);
    put_u64(header + 16, length);
    put_u64(header + 24, checksum);
    if (::pwrite(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) fail_write("write", tmp);
    // Synced before the rename, so the name never reaches a file whose data is not yet on disk.
    if (::fsync(fd) != 0) fail_write("flush", tmp);
    if (::close(fd) != 0) {
      ::unlink(tmp.c_str());
      fail_write("close", tmp);
    }
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // The rename replaces the target in one step, so readers see the old file or the new one. errno
  // is saved because unlink may change it before fail_write reads it.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    errno = err;
    fail_write("rename", path);
  }
  // The rename itself is on disk once the folder is.
  const size_t slash = path.rfind('/');
  // "idx" gives ".", "/idx" gives "/", "a/b/idx" gives "a/b".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure to sync the folder is ignored; the new file is already in place.
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

namespace {

// A payload whose checksum has passed.
std::optional<IndexFileContents> parse_payload(std::string_view payload, std::shared_ptr<const void> keep) {
  Cursor c(payload);
  IndexFileContents out;
  KnowledgeIndex::Image& image = out.image;
  out.generation = c.varint();
  const uint64_t covered = c.varint();
  // covered + 1 must fit int64 so that subtracting one stays in range.
  if (covered > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  out.covered = static_cast<int64_t>(covered) - 1;
  // Each document takes at least six bytes: five varints of one byte or more, plus at least one
  // byte of id.
  const uint64_t docs = c.count(6);
  // Keeps document numbers within uint32 for the postings.
  if (docs >= UINT32_MAX) return std::nullopt;
  std::vector<std::shared_ptr<KnowledgeDocument>> made;
  std::vector<uint64_t> contentBytes;
  made.reserve(docs);
  contentBytes.reserve(docs);
  image.len[0].reserve(docs);
  image.len[1].reserve(docs);
  uint64_t textBytes = 0;
  for (uint64_t i = 0; i < docs && c.ok(); ++i) {
    auto doc = std::make_shared<KnowledgeDocument>();
    doc->id = c.bytes();
    doc->title = c.bytes();
    const uint64_t n = c.varint();
    image.len[0].push_back(c.u32());
    image.len[1].push_back(c.u32());
    // Bounding each length by the payload keeps the running sum in range; the exact total is
    // checked against the bytes left once the postings are read.
    if (doc->id.empty() || n > payload.size()) return std::nullopt;
    textBytes += n;
    contentBytes.push_back(n);
    made.push_back(std::move(doc));
  }
  // A term takes at least its length byte and one byte of text, as empty terms are rejected.
  const uint64_t terms = c.count(2);
  image.termEnds.reserve(terms);
  for (uint64_t t = 0; t < terms && c.ok(); ++t) {
    const std::string_view term = c.bytes();
    if (term.empty() || !valid_utf8(term)) return std::nullopt;
    image.termBytes.append(term);
    image.termEnds.push_back(image.termBytes.size());
  }
  for (int f = 0; f < 2 && c.ok(); ++f) {
    // A posting takes at least two bytes: gap and occurrence count.
    const uint64_t total = c.count(2);
    image.count[f].reserve(terms);
    image.postings[f].reserve(total);
    uint64_t seen = 0;
    for (uint64_t t = 0; t < terms && c.ok(); ++t) {
      const uint64_t n = c.count(2);
      seen += n;
      if (seen > total) return std::nullopt;
      image.count[f].push_back(static_cast<uint32_t>(n));
      uint64_t doc = 0;
      for (uint64_t k = 0; k < n && c.ok(); ++k) {
        const uint64_t gap = c.varint();
        // Rejecting a large gap before adding keeps doc + 1 + gap from overflowing.
        if (gap >= docs) return std::nullopt;
        doc = k == 0 ? gap : doc + 1 + gap;
        const uint32_t tf = c.u32();
        // Catches sums that run past the last document, and postings with no occurrences.
        if (doc >= docs || tf == 0) return std::nullopt;
        image.postings[f].push_back({static_cast<uint32_t>(doc), tf});
      }
    }
    // The per-term counts must add up to the field's stated total.
    if (seen != total) return std::nullopt;
  }
  // The contents fill the rest of the payload exactly.
  if (!c.ok() || textBytes != c.left()) return std::nullopt;
  image.docs.reserve(docs);
  for (size_t i = 0; i < made.size(); ++i) {
    const std::string_view text = c.take(contentBytes[i]);
    // With `keep`, each content views the file's mapping and holds `keep`, so the mapping lives as
    // long as the document does.
    made[i]->content = keep ? DocumentText::mapped(text.data(), text.size(), keep) : DocumentText(text);
    image.docs.push_back(std::move(made[i]));
  }
  if (!c.ok() || !c.atEnd()) return std::nullopt;
  return out;
}

}  // namespace

// For bytes already in memory; `keep`, when given, must own them, since contents point into them.
std::optional<IndexFileContents> parse_index_file(std::string_view bytes, std::shared_ptr<const void> keep) {
  const std::optional<std::string_view> payload = checked_payload(bytes);
  if (!payload) return std::nullopt;
  return parse_payload(*payload, std::move(keep));
}

// Builds the same header write_index_file writes, so parse_index_file accepts the result.
std::string wrap_index_payload(std::string_view payload) {
  unsigned char header[kHeaderBytes] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  put_u32(header + 8, kIndexFileVersion);
  put_u64(header + 16, payload.size());
  put_u64(header + 24, XXH3_64bits(payload.data(), payload.size()));
  std::string out(reinterpret_cast<const char*>(header), sizeof header);
  out.append(payload);
  return out;
}

namespace {

struct Mapped {
  std::shared_ptr<const void> keep;
  std::string_view payload;
};

// The payload of the regular file at `path`, mapped once its header and
// checksum have passed; nullopt when they do not. The checksum is computed
// from reads through a small buffer, not through the mapping: the texts,
// most of a large file, then stay out of this process's memory until a
// snippet needs one (they come from the page cache then).
std::optional<Mapped> map_checked(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting when a FIFO sits at the path; the S_ISREG check rejects
  // it afterwards.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kHeaderBytes))
    return std::nullopt;
  const auto size = static_cast<size_t>(st.st_size);
  unsigned char h[kHeaderBytes];
  if (::pread(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return std::nullopt;
  // Comparing the stated length with the file's size catches a file cut short or grown before any
  // hashing.
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0 || get_u32(h + 8) != kIndexFileVersion || get_u32(h + 12) != 0 ||
      get_u64(h + 16) != size - kHeaderBytes)
    return std::nullopt;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), &XXH3_freeState);
  if (!state) throw std::bad_alloc();
  XXH3_64bits_reset(state.get());
  std::vector<char> buffer(1 << 20);
  // EINTR retries; a read of 0 means the file shrank while being hashed.
  for (size_t at = kHeaderBytes; at < size;) {
    const ssize_t n = ::pread(fd, buffer.data(), std::min(buffer.size(), size - at), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    XXH3_64bits_update(state.get(), buffer.data(), static_cast<size_t>(n));
    at += static_cast<size_t>(n);
  }
  if (XXH3_64bits_digest(state.get()) != get_u64(h + 24)) return std::nullopt;
  // The header and checksum were checked through reads, not through this mapping; the mapping is
  // read-only and private.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return std::nullopt;
  // The mapping lives as long as a document's content points into it. The
  // file is only ever replaced by a rename, never cut short in place, so the
  // mapped pages stay readable.
  return Mapped{std::shared_ptr<const void>(map, [size](const void* p) { ::munmap(const_cast<void*>(p), size); }),
                std::string_view(static_cast<const char*>(map) + kHeaderBytes, size - kHeaderBytes)};
}

}  // namespace

std::optional<IndexFileContents> read_index_file(const std::string& path) {
  std::optional<Mapped> m = map_checked(path);
  if (!m) return std::nullopt;
  return parse_payload(m->payload, m->keep);
}

// Maps only the contents, for an index whose generation is known; the other fields are skipped,
// not kept.
std::optional<std::vector<DocumentText>> map_index_texts(const std::string& path, uint64_t generation) {
  std::optional<Mapped> m = map_checked(path);
  if (!m) return std::nullopt;
  const std::string_view payload = m->payload;
  Cursor c(payload);
  // A different generation means the file does not match the documents the caller holds.
  if (c.varint() != generation) return std::nullopt;
  // The covered position is skipped.
  c.varint();
  const uint64_t docs = c.count(6);
  std::vector<uint64_t> lengths;
  lengths.reserve(docs);
  uint64_t textBytes = 0;
  for (uint64_t i = 0; i < docs && c.ok(); ++i) {
    c.bytes();
    c.bytes();
    lengths.push_back(c.varint());
    c.varint();
    c.varint();
    if (lengths.back() > payload.size()) return std::nullopt;
    textBytes += lengths.back();
  }
  // The contents end the payload.
  if (!c.ok() || textBytes > c.left()) return std::nullopt;
  std::vector<DocumentText> out;
  out.reserve(docs);
  const char* at = payload.data() + payload.size() - textBytes;
  for (const uint64_t n : lengths) {
    out.push_back(DocumentText::mapped(at, n, m->keep));
    at += n;
  }
  return out;
}

}  // namespace orlinde
