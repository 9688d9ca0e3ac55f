/*
 * Holds the transfers in small implicitly shared QLists, beside a table of start indexes that
 * turns a list index into a chunk and an offset. An insert or removal drops the cached flat list,
 * changes the chunk it falls in, then recounts starts and size from there; a replacement moves
 * nothing and skips the recount. No chunk may stay empty, or two starts would be equal and the
 * search could pick the wrong one.
 */
#include "app/engine/transfer_list.hpp"

#include <algorithm>
#include <utility>

namespace kivo::ui {

TransferList::TransferList(const QList<Transfer>& list) : size_(list.size()) {
  // 70 transfers give chunks of 32, 32 and 6, starting at 0, 32 and 64.
  for (qsizetype i = 0; i < list.size(); i += kChunk) {
    starts_.append(i);
    chunks_.append(list.mid(i, kChunk));
  }
}

TransferList::TransferList(std::initializer_list<Transfer> list) : TransferList(QList<Transfer>(list)) {}

qsizetype TransferList::chunkOf(qsizetype i) const {
  Q_ASSERT(i >= 0 && i < size_);
  // Finds the first start above i and steps back one: with starts 0, 32 and 64, index 40 stops at
  // 64 and gives chunk 1.
  const auto it = std::upper_bound(starts_.cbegin(), starts_.cend(), i);
  return (it - starts_.cbegin()) - 1;
}

const Transfer& TransferList::at(qsizetype i) const {
  const qsizetype c = chunkOf(i);
  return chunks_.at(c).at(i - starts_.at(c));
}

const Transfer& TransferList::at(qsizetype i, Cache& cache) const {
  if (cache.chunk < 0 || i < cache.start || i >= cache.end) {
    cache.chunk = chunkOf(i);
    cache.start = starts_.at(cache.chunk);
    cache.end = cache.start + chunks_.at(cache.chunk).size();
  }
  return chunks_.at(cache.chunk).at(i - cache.start);
}

const QList<Transfer>& TransferList::toList() const {
  if (!flat_) {
    QList<Transfer> out;
    out.reserve(size_);
    for (const auto& chunk : chunks_) out.append(chunk);
    flat_ = std::make_shared<const QList<Transfer>>(std::move(out));
  }
  return *flat_;
}

void TransferList::restart(qsizetype fromChunk) {
  starts_.resize(chunks_.size());
  // The chunk before must still have a correct start, as counting resumes from its end.
  qsizetype at = fromChunk == 0 ? 0 : starts_.at(fromChunk - 1) + chunks_.at(fromChunk - 1).size();
  for (qsizetype c = fromChunk; c < chunks_.size(); ++c) {
    starts_[c] = at;
    at += chunks_.at(c).size();
  }
  size_ = at;
}

void TransferList::replace(qsizetype i, Transfer t) {
  flat_.reset();
  const qsizetype c = chunkOf(i);
  chunks_[c][i - starts_.at(c)] = std::move(t);
}

void TransferList::insert(qsizetype i, Transfer t) {
  Q_ASSERT(i >= 0 && i <= size_);
  flat_.reset();
  if (chunks_.isEmpty()) {
    chunks_.append(QList<Transfer>{std::move(t)});
    restart(0);
    return;
  }
  // At a chunk's start, the end of the chunk before takes it.
  qsizetype c = i == size_ ? chunks_.size() - 1 : chunkOf(i);
  if (c > 0 && i == starts_.at(c)) --c;
  auto& chunk = chunks_[c];
  chunk.insert(i - starts_.at(c), std::move(t));
  // The 65th transfer splits a chunk into 32 and 33.
  if (chunk.size() > 2 * kChunk) {
    QList<Transfer> tail = chunk.mid(kChunk);
    chunk.resize(kChunk);
    chunks_.insert(c + 1, std::move(tail));
  }
  restart(c);
}

void TransferList::removeAt(qsizetype i) {
  flat_.reset();
  const qsizetype c = chunkOf(i);
  auto& chunk = chunks_[c];
  chunk.removeAt(i - starts_.at(c));
  if (chunk.isEmpty()) {
    chunks_.removeAt(c);
  } else if (chunk.size() < kChunk / 4 && c + 1 < chunks_.size() &&
             chunk.size() + chunks_.at(c + 1).size() <= 2 * kChunk) {
    // A small chunk joins the next, so removals do not leave a trail of tiny ones.
    chunk.append(chunks_.at(c + 1));
    chunks_.removeAt(c + 1);
  }
  // If the last chunk went, no start is left to renew and only the size is recounted.
  restart(std::min(c, chunks_.size()));
}

bool operator==(const TransferList& a, const TransferList& b) {
  if (a.size_ != b.size_) return false;
  if (a.size_ == 0) return true;  // (and spares QList's compare of empty PODs a null memcmp)
  // Equal starts and sizes mean equal chunk borders, so chunks can be compared pairwise.
  if (a.starts_ == b.starts_) return a.chunks_ == b.chunks_;  // shared chunks compare at once
  return std::equal(a.begin(), a.end(), b.begin());
}

bool operator==(const TransferList& a, const QList<Transfer>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

size_t qHash(const TransferList& v, size_t seed) {
  size_t h = static_cast<size_t>(v.size());
  // Borders stay out of the hash, since equal lists may be chunked differently.
  for (const auto& t : v) h = hashing::combine(h, hashing::of(t));
  return hashing::combine(seed, h);
}

}  // namespace kivo::ui
