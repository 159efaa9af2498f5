// A doubly linked list threaded through the records it holds: each record carries a
// ListLink of its own type, so that joining and leaving the list allocate nothing and
// cost O(1), and a record knows whether it is on a list.
#pragma once

#include <cstddef>

template <typename T> struct ListLink {
    T *prev = nullptr, *next = nullptr;
    bool linked = false;
};

// The records of type T linked through their member `Link`, in the order they were
// pushed. A record is on at most one list through one link.
template <typename T, ListLink<T> T::*Link> class List {
  public:
    List() = default;
    List(const List &) = delete;
    List &operator=(const List &) = delete;

    bool empty() const { return head_ == nullptr; }
    size_t size() const { return size_; }
    T *front() const { return head_; }
    T *back() const { return tail_; }
    // The record after `t`, or null at the end.
    static T *next(const T *t) { return (t->*Link).next; }

    void push_back(T *t) {
        ListLink<T> &l = t->*Link;
        l = {tail_, nullptr, true};
        (tail_ != nullptr ? (tail_->*Link).next : head_) = t;
        tail_ = t;
        size_++;
    }
    // Takes `t` off the list; one that is not on it stays as it is.
    void erase(T *t) {
        ListLink<T> &l = t->*Link;
        if (!l.linked)
            return;
        (l.prev != nullptr ? (l.prev->*Link).next : head_) = l.next;
        (l.next != nullptr ? (l.next->*Link).prev : tail_) = l.prev;
        l = {};
        size_--;
    }

  private:
    T *head_ = nullptr, *tail_ = nullptr;
    size_t size_ = 0;
};
