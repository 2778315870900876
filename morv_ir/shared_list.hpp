#pragma once
// A vector whose copies share one immutable list until one of them is changed (copy on write).
// A configuration built from the one before takes the parts that did not change by reference:
// copying them costs a reference count, not a copy of every element, and the configuration they
// came from can go without freeing them. Read access never copies; any access that can change
// the elements makes this copy's list its own first.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace morv_ir {

template <class T>
class SharedList {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = T*;
  using const_iterator = const T*;

  SharedList() = default;
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}
  SharedList(std::vector<T> items)  // NOLINT: a list converts as a vector does
      : items_(items.empty() ? nullptr : std::make_shared<std::vector<T>>(std::move(items))) {}
  template <class It>
  SharedList(It first, It last) : SharedList(std::vector<T>(first, last)) {}

  // The elements as a vector, for code that takes one.
  operator const std::vector<T>&() const { return items_ ? *items_ : no_items(); }  // NOLINT
  const std::vector<T>& vector() const { return *this; }

  bool empty() const { return !items_ || items_->empty(); }
  size_type size() const { return items_ ? items_->size() : 0; }
  const T* data() const { return items_ ? items_->data() : nullptr; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  const T& operator[](size_type i) const { return (*items_)[i]; }
  const T& front() const { return items_->front(); }
  const T& back() const { return items_->back(); }

  T* data() { return own().data(); }
  iterator begin() { return data(); }
  iterator end() { return data() + size(); }
  T& operator[](size_type i) { return own()[i]; }
  T& front() { return own().front(); }
  T& back() { return own().back(); }
  void push_back(const T& item) { own().push_back(item); }
  void push_back(T&& item) { own().push_back(std::move(item)); }
  template <class... A>
  T& emplace_back(A&&... args) {
    return own().emplace_back(std::forward<A>(args)...);
  }
  void pop_back() { own().pop_back(); }
  void resize(size_type n) { own().resize(n); }
  void reserve(size_type n) { own().reserve(n); }
  void clear() { items_.reset(); }
  template <class It>
  iterator insert(const_iterator at, It first, It last) {
    const auto offset = at - begin();
    auto& items = own();
    return items.data() + (items.insert(items.begin() + offset, first, last) - items.begin());
  }
  iterator erase(const_iterator first, const_iterator last) {
    const auto from = first - begin();
    const auto to = last - begin();
    auto& items = own();
    return items.data() + (items.erase(items.begin() + from, items.begin() + to) - items.begin());
  }

  // Whether both share one list, which is then equal without a look at it.
  bool same(const SharedList& other) const { return items_ == other.items_; }
  friend bool operator==(const SharedList& a, const SharedList& b) {
    return a.same(b) || a.vector() == b.vector();
  }

 private:
  static const std::vector<T>& no_items() {
    static const std::vector<T> none;
    return none;
  }
  // The list, this copy's own: copied first when another copy shares it.
  std::vector<T>& own() {
    if (!items_) {
      items_ = std::make_shared<std::vector<T>>();
    } else if (items_.use_count() > 1) {
      items_ = std::make_shared<std::vector<T>>(*items_);
    }
    return *items_;
  }

  std::shared_ptr<std::vector<T>> items_;
};

}  // namespace morv_ir
