// Arrays with a chosen lower bound, as the tables of the program are described:
// most tables run 1..n, a few 0..n. Indexing is by operator() only, so a 1-based
// access never looks like a 0-based std::vector access. Bounds are checked when
// ZOR_BOUNDS_CHECK is defined (debug and sanitizer builds). Hot loops use data()
// or span(), which are 0-based.
#pragma once

#include <cassert>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace platform {

#ifdef ZOR_BOUNDS_CHECK
#define ZOR_BOUNDS(cond) assert(cond)
#else
#define ZOR_BOUNDS(cond) ((void)0)
#endif

template <class T>
class FVec {
public:
  FVec() = default;
  // An empty vector that remembers its lower bound (FVec<int> v{0}: a (0:n) table).
  explicit FVec(long lower) : lb_(lower) {}
  FVec(long lower, long upper, const T& value = T{}) { allocate(lower, upper, value); }

  // (Re)allocates as lower..upper, every element set to value; upper < lower gives length 0.
  void allocate(long lower, long upper, const T& value = T{}) {
    lb_ = lower;
    v_.assign(upper >= lower ? static_cast<std::size_t>(upper - lower + 1) : 0, value);
  }
  // Keeps the lower bound and the elements that still fit; new elements get value.
  void resize_upper(long upper, const T& value = T{}) {
    v_.resize(upper >= lb_ ? static_cast<std::size_t>(upper - lb_ + 1) : 0, value);
  }
  // Takes over the elements of v as lower..lower + size - 1 (no copy, no clearing).
  void adopt(std::vector<T>&& v, long lower = 1) {
    lb_ = lower;
    v_ = std::move(v);
  }
  void release() { std::vector<T>().swap(v_); }
  bool allocated() const { return !v_.empty(); }

  T& operator()(long i) {
    ZOR_BOUNDS(i >= lb_ && i <= ubound());
    return v_[static_cast<std::size_t>(i - lb_)];
  }
  const T& operator()(long i) const {
    ZOR_BOUNDS(i >= lb_ && i <= ubound());
    return v_[static_cast<std::size_t>(i - lb_)];
  }

  long lbound() const { return lb_; }
  long ubound() const { return lb_ + static_cast<long>(v_.size()) - 1; }
  std::size_t size() const { return v_.size(); }
  std::size_t bytes() const { return v_.size() * sizeof(T); }
  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  std::span<T> span() { return v_; }
  std::span<const T> span() const { return v_; }
  void fill(const T& value) { std::fill(v_.begin(), v_.end(), value); }

private:
  long lb_ = 1;
  std::vector<T> v_;
};

// Column-major matrix with lower bounds per dimension (default 1).
template <class T>
class FMat {
public:
  FMat() = default;
  FMat(long rows, long cols, const T& value = T{}) { allocate(1, rows, 1, cols, value); }

  void allocate(long rlo, long rhi, long clo, long chi, const T& value = T{}) {
    rlb_ = rlo;
    clb_ = clo;
    nr_ = rhi >= rlo ? rhi - rlo + 1 : 0;
    nc_ = chi >= clo ? chi - clo + 1 : 0;
    v_.assign(static_cast<std::size_t>(nr_ * nc_), value);
  }
  void allocate(long rows, long cols, const T& value = T{}) { allocate(1, rows, 1, cols, value); }
  void release() {
    std::vector<T>().swap(v_);
    nr_ = nc_ = 0;
  }
  bool allocated() const { return !v_.empty(); }

  T& operator()(long i, long j) { return v_[offset(i, j)]; }
  const T& operator()(long i, long j) const { return v_[offset(i, j)]; }

  long lbound(int dim) const { return dim == 1 ? rlb_ : clb_; }
  long ubound(int dim) const { return dim == 1 ? rlb_ + nr_ - 1 : clb_ + nc_ - 1; }
  long rows() const { return nr_; }
  long cols() const { return nc_; }
  std::size_t size() const { return v_.size(); }
  std::size_t bytes() const { return v_.size() * sizeof(T); }
  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  std::span<T> span() { return v_; }
  void fill(const T& value) { std::fill(v_.begin(), v_.end(), value); }

private:
  std::size_t offset(long i, long j) const {
    ZOR_BOUNDS(i >= rlb_ && i < rlb_ + nr_ && j >= clb_ && j < clb_ + nc_);
    return static_cast<std::size_t>((j - clb_) * nr_ + (i - rlb_));
  }
  long rlb_ = 1, clb_ = 1, nr_ = 0, nc_ = 0;
  std::vector<T> v_;
};

}  // namespace platform
