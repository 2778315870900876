/*
 * Keeps members in an intrusive list, newest first, and counts connections beside it. `begin` and
 * `cut` walk the list, and unlinking repairs the walk's cursor. The end of the drain hangs on the
 * connection count alone, so members still listed do not hold `done` back.
 */
#include "morv_proxy/server/drain.hpp"

#include <utility>

namespace morv_proxy::server {

Drain::Member::Member(Drain* drain) noexcept : drain_(drain) {
  if (drain_ != nullptr) drain_->link(*this);
}

Drain::Member::~Member() { leave(); }

void Drain::Member::leave() noexcept {
  if (drain_ != nullptr) drain_->unlink(*this);
  drain_ = nullptr;
}

Drain::Connection::Connection(Drain* drain) noexcept : drain_(drain) {
  if (drain_ != nullptr) ++drain_->connections_;
}

Drain::Connection::~Connection() {
  if (drain_ != nullptr) drain_->connection_ended();
}

void Drain::link(Member& m) noexcept {
  m.next_ = head_;
  if (head_ != nullptr) head_->prev_ = &m;
  head_ = &m;
}

void Drain::unlink(Member& m) noexcept {
  // With C, B, A listed and C being told, B leaving moves the cursor from B to A, so the walk does
  // not step onto a member that has gone.
  if (walk_next_ == &m) walk_next_ = m.next_;
  if (m.prev_ != nullptr) {
    m.prev_->next_ = m.next_;
  } else {
    head_ = m.next_;
  }
  if (m.next_ != nullptr) m.next_->prev_ = m.prev_;
  m.prev_ = m.next_ = nullptr;
}

template <class F>
void Drain::tell_all(F&& tell) {
  for (Member* m = head_; m != nullptr; m = walk_next_) {
    walk_next_ = m->next_;
    tell(*m);
  }
  walk_next_ = nullptr;
}

void Drain::begin(std::function<void()> done) {
  if (draining_) return;
  draining_ = true;
  done_ = std::move(done);
  tell_all([](Member& m) { m.on_drain(); });
  // Emptied before the call, so a count that reaches zero again cannot run it twice.
  if (connections_ == 0 && done_) std::exchange(done_, nullptr)();
}

void Drain::cut() {
  tell_all([](Member& m) { m.on_cut(); });
}

void Drain::connection_ended() {
  --connections_;
  if (draining_ && connections_ == 0 && done_) std::exchange(done_, nullptr)();
}

namespace {
thread_local Drain* tls_drain = nullptr;
}  // namespace

DrainScope::DrainScope(Drain& drain) noexcept : previous_(tls_drain) { tls_drain = &drain; }

DrainScope::~DrainScope() { tls_drain = previous_; }

Drain* current_drain() noexcept { return tls_drain; }

}  // namespace morv_proxy::server
