#include "knowledge/index.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "knowledge/tokenizer.hpp"

namespace orlinde {

KnowledgeIndex::PostingList& KnowledgeIndex::PostingList::operator=(PostingList&& o) noexcept {
  if (this != &o) {
    std::free(data);
    data = std::exchange(o.data, nullptr);
    size = std::exchange(o.size, 0);
    cap = std::exchange(o.cap, 0);
  }
  return *this;
}

KnowledgeIndex::PostingList::~PostingList() { std::free(data); }

void KnowledgeIndex::PostingList::push(Posting p) {
  if (size == cap) {
    uint32_t next = cap == 0 ? 1 : cap < 8 ? cap * 2 : cap + cap / 2;
    auto* grown = static_cast<Posting*>(std::realloc(data, sizeof(Posting) * next));
    if (!grown) throw std::bad_alloc();
    data = grown;
    cap = next;
  }
  data[size++] = p;
}

void KnowledgeIndex::PostingList::shrink() {
  if (size == cap) return;
  if (size == 0) {
    std::free(data);
    data = nullptr;
    cap = 0;
    return;
  }
  if (auto* smaller = static_cast<Posting*>(std::realloc(data, sizeof(Posting) * size))) {
    data = smaller;
    cap = size;
  }
}

KnowledgeIndex::KnowledgeIndex(EventLoop* loop) : KnowledgeIndex(loop, Options{}) {}

KnowledgeIndex::KnowledgeIndex(EventLoop* loop, Options options)
    : loop_(loop), opt_(options), alive_(std::make_shared<bool>(true)) {}

KnowledgeIndex::~KnowledgeIndex() {
  *alive_ = false;
  if (loop_ && cleanupTimer_) loop_->clearTimeout(cleanupTimer_);
}

bool KnowledgeIndex::has(std::string_view id) const { return byId_.count(std::string(id)) > 0; }

DocumentPtr KnowledgeIndex::get(std::string_view id) const {
  auto it = byId_.find(std::string(id));
  return it == byId_.end() ? nullptr : slots_[it->second].doc;
}

void KnowledgeIndex::indexField(uint32_t docNum, int field, std::string_view text) {
  lower_case_into(lowered_, text);
  // Tokens are counted in a small table local to the field first (it stays
  // in cache), so the large dictionary is consulted once per distinct term;
  // terms are then interned in order of first occurrence.
  if (local_.empty()) local_.assign(1024, LocalTerm{});
  localUsed_.clear();
  size_t mask = local_.size() - 1;
  for_each_token_of_lowered(lowered_, [&](std::string_view token) {
    const uint32_t h = TermDictionary::hash(token);
    for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
      LocalTerm& e = local_[slot];
      if (e.count == 0) {
        e = {token.data(), static_cast<uint32_t>(token.size()), h, 1};
        localUsed_.push_back(static_cast<uint32_t>(slot));
        if (localUsed_.size() * 2 > local_.size()) {
          growLocal();
          mask = local_.size() - 1;
        }
        return;
      }
      if (e.hash == h && e.bytes == token.size() && std::memcmp(e.data, token.data(), token.size()) == 0) {
        ++e.count;
        return;
      }
    }
  });
  localIds_.clear();
  for (uint32_t slot : localUsed_) {
    const LocalTerm& e = local_[slot];
    localIds_.push_back(dict_.intern({e.data, e.bytes}, e.hash));
  }
  if (terms_.size() < dict_.size()) terms_.resize(std::max(dict_.size(), terms_.size() * 3 / 2));
  for (size_t i = 0; i < localUsed_.size(); ++i) {
    LocalTerm& e = local_[localUsed_[i]];
    TermData& td = terms_[localIds_[i]];
    td.post[field].push({docNum, e.count});
    ++td.live[field];
    e.count = 0;
  }
  slots_[docNum].len[field] = static_cast<uint32_t>(localUsed_.size());
}

void KnowledgeIndex::growLocal() {
  std::vector<LocalTerm> bigger(local_.size() * 2);
  const size_t mask = bigger.size() - 1;
  for (uint32_t& slot : localUsed_) {
    const LocalTerm& e = local_[slot];
    size_t at = e.hash & mask;
    while (bigger[at].count != 0) at = (at + 1) & mask;
    bigger[at] = e;
    slot = static_cast<uint32_t>(at);
  }
  local_.swap(bigger);
}

void KnowledgeIndex::unindexField(int field, std::string_view text) {
  lower_case_into(lowered_, text);
  if (seen_.size() < dict_.size()) seen_.resize(dict_.size());
  if (++stamp_ == 0) {
    std::fill(seen_.begin(), seen_.end(), Seen{});
    stamp_ = 1;
  }
  for_each_token_of_lowered(lowered_, [&](std::string_view token) {
    const uint32_t id = dict_.find(token);
    if (id == TermDictionary::kNone || seen_[id].stamp == stamp_) return;
    seen_[id].stamp = stamp_;
    --terms_[id].live[field];
  });
}

void KnowledgeIndex::add(DocumentPtr doc) {
  if (!doc) return;
  remove(doc->id);
  const auto docNum = static_cast<uint32_t>(slots_.size());
  slots_.push_back(Slot{doc, {0, 0}, true});
  acc_.resize(slots_.size());
  acc_[docNum].live = 1;
  indexField(docNum, 0, doc->title);
  indexField(docNum, 1, doc->content);
  lenSum_[0] += slots_[docNum].len[0];
  lenSum_[1] += slots_[docNum].len[1];
  ++liveCount_;
  byId_.emplace(doc->id, docNum);
  ++version_;
}

bool KnowledgeIndex::remove(std::string_view id) {
  auto it = byId_.find(std::string(id));
  if (it == byId_.end()) return false;
  Slot& slot = slots_[it->second];
  unindexField(0, slot.doc->title);
  unindexField(1, slot.doc->content);
  lenSum_[0] -= slot.len[0];
  lenSum_[1] -= slot.len[1];
  slot.live = false;
  acc_[it->second].live = 0;
  slot.doc.reset();
  --liveCount_;
  ++dirt_;
  byId_.erase(it);
  ++version_;
  maybeStartCleanup();
  return true;
}

void KnowledgeIndex::maybeStartCleanup() {
  if (cleanupActive_) return;
  if (dirt_ < opt_.cleanupMinRemoved) return;
  if (static_cast<double>(dirt_) < opt_.cleanupMinRatio * static_cast<double>(1 + liveCount_ + dirt_))
    return;
  cleanupActive_ = true;
  cleanupNext_ = 0;
  cleanupDirtAtStart_ = dirt_;
  if (!loop_) {
    while (cleanupActive_) cleanupBatch();
    return;
  }
  // Started from the loop rather than inside `remove`, so a caller's batch of
  // removals finishes before the first batch of clean-up.
  auto alive = alive_;
  cleanupTimer_ = loop_->setTimeout(0, [this, alive] {
    if (!*alive) return;
    cleanupTimer_ = 0;
    cleanupBatch();
  });
}

void KnowledgeIndex::cleanupBatch() {
  const size_t end = std::min(terms_.size(), cleanupNext_ + opt_.cleanupBatchTerms);
  for (size_t t = cleanupNext_; t < end; ++t) {
    for (PostingList& list : terms_[t].post) {
      uint32_t kept = 0;
      for (uint32_t i = 0; i < list.size; ++i) {
        if (slots_[list.data[i].doc].live) list.data[kept++] = list.data[i];
      }
      if (kept != list.size) {
        list.size = kept;
        list.shrink();
      }
    }
  }
  cleanupNext_ = end;
  if (cleanupNext_ >= terms_.size()) {
    dirt_ -= std::min(dirt_, cleanupDirtAtStart_);
    cleanupActive_ = false;
    // Removals made during the walk may call for another round.
    maybeStartCleanup();
    return;
  }
  if (!loop_) return;
  auto alive = alive_;
  cleanupTimer_ = loop_->setTimeout(opt_.cleanupPauseMs, [this, alive] {
    if (!*alive) return;
    cleanupTimer_ = 0;
    cleanupBatch();
  });
}

void KnowledgeIndex::prepareForSearch() const {
  dict_.prepare();
  if (liveCount_ > 0) prepareNorms();
}

void KnowledgeIndex::prepareNorms() const {
  if (normVersion_ == version_ && norm_[0].size() == slots_.size()) return;
  for (int f = 0; f < 2; ++f) {
    const double avg = static_cast<double>(lenSum_[f]) / static_cast<double>(liveCount_);
    norm_[f].resize(slots_.size());
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].live) continue;
      norm_[f][i] = opt_.k * (1 - opt_.b + opt_.b * static_cast<double>(slots_[i].len[f]) / avg);
    }
  }
  normVersion_ = version_;
}

std::vector<IndexHit> KnowledgeIndex::search(std::string_view query, size_t limit,
                                             const std::function<bool(const KnowledgeDocument&)>& accept) const {
  std::vector<IndexHit> out;
  if (liveCount_ == 0 || limit == 0) return out;

  // Distinct query tokens in order of first appearance, with their counts:
  // a repeated token contributes again but counts once in the multiplier.
  std::vector<std::pair<std::string, uint32_t>> tokens;
  const std::string lowered = lower_case_text(query);
  for_each_token_of_lowered(lowered, [&](std::string_view t) {
    for (auto& [text, count] : tokens) {
      if (text == t) {
        ++count;
        return;
      }
    }
    tokens.emplace_back(std::string(t), 1);
  });
  if (tokens.empty()) return out;

  prepareNorms();
  if (++queryStamp_ == 0) {
    for (Acc& a : acc_) a.stamp = 0;
    queryStamp_ = 1;
  }
  std::vector<uint32_t> touched;

  const double N = static_cast<double>(liveCount_);
  const double boost[2] = {opt_.titleBoost, opt_.contentBoost};
  std::vector<std::pair<uint32_t, double>> derived;
  for (uint32_t q = 0; q < tokens.size(); ++q) {
    const std::string& token = tokens[q].first;
    const double times = tokens[q].second;
    const double l = static_cast<double>(count_code_points(token));
    derived.clear();
    const uint32_t exact = dict_.find(token);
    if (exact != TermDictionary::kNone) derived.emplace_back(exact, 1.0);
    dict_.forEachExtension(token, [&](uint32_t id) {
      const double L = dict_.length(id);
      derived.emplace_back(id, opt_.prefixWeight * L / (L + 0.3 * (L - l)));
    });
    const auto maxDistance =
        std::min<uint32_t>(opt_.maxFuzzy, static_cast<uint32_t>(std::floor(opt_.fuzzy * l + 0.5)));
    if (maxDistance > 0) {
      dict_.forEachWithin(token, maxDistance, [&](uint32_t id, uint32_t distance) {
        if (id == exact) return;
        const std::string_view term = dict_.term(id);
        if (term.size() > token.size() && term.compare(0, token.size(), token) == 0) return;
        const double L = dict_.length(id);
        derived.emplace_back(id, opt_.fuzzyWeight * L / (L + distance));
      });
    }

    for (const auto& [id, weight] : derived) {
      if (id >= terms_.size()) continue;
      const TermData& td = terms_[id];
      for (int f = 0; f < 2; ++f) {
        const double n = td.live[f];
        if (n == 0) continue;
        const double idf = std::log(1 + (N - n + 0.5) / (n + 0.5));
        const double scale = weight * boost[f];
        const double* norm = norm_[f].data();
        Acc* acc = acc_.data();
        for (const Posting& p : td.post[f]) {
          Acc& a = acc[p.doc];
          if (!a.live) continue;
          const double tf = p.tf;
          const double bm25 = idf * (opt_.d + tf * (opt_.k + 1) / (tf + norm[p.doc]));
          if (a.stamp != queryStamp_) {
            a.stamp = queryStamp_;
            a.score = 0;
            a.matched = 0;
            a.token = UINT32_MAX;
            touched.push_back(p.doc);
          }
          if (a.token != q) {
            a.token = q;
            ++a.matched;
          }
          a.score += times == 1 ? scale * bm25 : times * (scale * bm25);
        }
      }
    }
  }

  // (score, position of first match): a strict order, so partial sorting in
  // growing chunks gives the same sequence as one stable sort.
  std::vector<std::pair<double, uint32_t>> ranked;
  ranked.reserve(touched.size());
  for (uint32_t i = 0; i < touched.size(); ++i) {
    const uint32_t doc = touched[i];
    ranked.emplace_back(acc_[doc].score * acc_[doc].matched, i);
  }
  auto better = [](const std::pair<double, uint32_t>& a, const std::pair<double, uint32_t>& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  };
  size_t sorted = 0;
  size_t chunk = std::max<size_t>(limit, 16);
  for (size_t i = 0; i < ranked.size() && out.size() < limit; ++i) {
    if (i == sorted) {
      const size_t upto = std::min(ranked.size(), sorted + chunk);
      std::partial_sort(ranked.begin() + static_cast<std::ptrdiff_t>(sorted),
                        ranked.begin() + static_cast<std::ptrdiff_t>(upto), ranked.end(), better);
      sorted = upto;
      chunk *= 2;
    }
    const DocumentPtr& doc = slots_[touched[ranked[i].second]].doc;
    if (accept && !accept(*doc)) continue;
    out.push_back({doc, ranked[i].first});
  }
  return out;
}

size_t KnowledgeIndex::memoryBytes() const {
  size_t bytes = dict_.memoryBytes() + terms_.capacity() * sizeof(TermData) +
                 slots_.capacity() * sizeof(Slot);
  for (const TermData& t : terms_) bytes += (t.post[0].cap + t.post[1].cap) * sizeof(Posting);
  return bytes;
}

}  // namespace orlinde
