#pragma once
// The engine state's list of transfers: a value with element-by-element equality, read
// like a const QList<Transfer>, whose copies share their elements in chunks. A copy that
// replaces, inserts or removes one transfer copies only the chunk it touches and the
// chunk handles, not every transfer, so a fold into a long list stays cheap while the
// earlier state is still held elsewhere. Like the rest of the state it is read on the UI
// thread only (toList() fills a cache).

#include <QList>

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>

#include "app/engine/models.hpp"

namespace kivo::ui {

class TransferList {
  // The chunk an iterator read last, so a walk finds each chunk once.
  struct Cache {
    qsizetype chunk = -1;
    qsizetype start = 0;
    qsizetype end = 0;
  };

 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Transfer;
    using difference_type = qsizetype;
    using pointer = const Transfer*;
    using reference = const Transfer&;

    const_iterator() = default;
    reference operator*() const { return list_->at(index_, cache_); }
    pointer operator->() const { return &**this; }
    reference operator[](difference_type n) const { return list_->at(index_ + n); }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++index_;
      return old;
    }
    const_iterator& operator--() {
      --index_;
      return *this;
    }
    const_iterator operator--(int) {
      auto old = *this;
      --index_;
      return old;
    }
    const_iterator& operator+=(difference_type n) {
      index_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      index_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.index_ - b.index_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }

   private:
    friend class TransferList;
    const_iterator(const TransferList* list, qsizetype index) : list_(list), index_(index) {}
    const TransferList* list_ = nullptr;
    qsizetype index_ = 0;
    mutable Cache cache_;
  };
  using iterator = const_iterator;
  using value_type = Transfer;
  using size_type = qsizetype;

  TransferList() = default;
  TransferList(const QList<Transfer>& list);  // NOLINT: reads as the list it holds
  TransferList(std::initializer_list<Transfer> list);

  qsizetype size() const { return size_; }
  qsizetype count() const { return size_; }
  bool isEmpty() const { return size_ == 0; }
  bool empty() const { return size_ == 0; }
  const Transfer& at(qsizetype i) const;
  const Transfer& operator[](qsizetype i) const { return at(i); }
  const Transfer& first() const { return at(0); }
  const Transfer& last() const { return at(size_ - 1); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  // The transfers as one QList, made on first use and kept until this list changes (a
  // full copy, so a reader that needs it on every change pays for every transfer each
  // time; walking the list itself does not).
  const QList<Transfer>& toList() const;
  operator const QList<Transfer>&() const { return toList(); }  // NOLINT: for readers of a QList

  // Each changes this list only; copies made before keep what they had.
  void replace(qsizetype i, Transfer t);
  void insert(qsizetype i, Transfer t);
  void removeAt(qsizetype i);
  void append(Transfer t) { insert(size_, std::move(t)); }

  friend bool operator==(const TransferList& a, const TransferList& b);
  friend bool operator==(const TransferList& a, const QList<Transfer>& b);

 private:
  static constexpr qsizetype kChunk = 32;  // a new list's chunk; one grows to twice that

  qsizetype chunkOf(qsizetype i) const;
  const Transfer& at(qsizetype i, Cache& cache) const;
  void restart(qsizetype fromChunk);

  QList<QList<Transfer>> chunks_;
  QList<qsizetype> starts_;  // index of each chunk's first transfer
  qsizetype size_ = 0;
  mutable std::shared_ptr<const QList<Transfer>> flat_;  // toList(), once made
};

size_t qHash(const TransferList& v, size_t seed = 0);

}  // namespace kivo::ui
