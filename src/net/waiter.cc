#include "net/waiter.h"

#include <algorithm>
#include <unordered_map>

namespace qev::net {
namespace {

// Every parked Waiter, by the execution context of its coroutine. Lock order:
// a Waiter's own mutex, then this one.
struct Registry {
  std::mutex mu;
  std::unordered_map<const Waiter*, std::pair<const asio::execution_context*, std::weak_ptr<Waiter>>> parked;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: used until exit
  return *r;
}

}  // namespace

Waiter::~Waiter() {
  std::lock_guard lock(mu_);
  untrack();
}

void Waiter::track(const asio::execution_context* ctx) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.parked[this] = {ctx, weak_from_this()};
}

void Waiter::untrack() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.parked.erase(this);
}

void Waiter::drop_parked(const asio::execution_context& ctx) {
  std::vector<std::shared_ptr<Waiter>> mine;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (auto& [w, entry] : r.parked) {
      if (entry.first != &ctx) continue;
      if (auto sp = entry.second.lock()) mine.push_back(std::move(sp));
    }
  }
  for (auto& w : mine) {
    std::unique_ptr<Parked> parked;
    {
      std::lock_guard lock(w->mu_);
      if (w->state_ != State::kWaiting) continue;
      w->state_ = State::kCancelled;
      parked = std::move(w->parked_);
      w->untrack();
    }
    // Destroying an awaitable's handler unwinds its coroutine through the
    // executor, not here.
    parked.reset();
  }
}

bool Waiter::done() const {
  std::lock_guard lock(mu_);
  return state_ != State::kWaiting;
}

bool Waiter::complete(std::error_code ec) {
  std::unique_ptr<Parked> parked;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kWaiting) return false;
    state_ = ec ? State::kCancelled : State::kWoken;
    parked = std::move(parked_);
    if (parked) untrack();
  }
  if (parked) parked->resume(ec);
  return true;
}

std::shared_ptr<Waiter> WaitList::add() {
  // Drop waiters that were cancelled meanwhile, so that a list nobody wakes
  // does not grow without bound.
  std::erase_if(waiters_, [](const auto& w) { return w->done(); });
  waiters_.push_back(std::make_shared<Waiter>());
  return waiters_.back();
}

void WaitList::wake_all() {
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& w : waiters) w->wake();
}

bool WaitList::wake_one() {
  while (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.erase(waiters_.begin());
    if (w->wake()) return true;
  }
  return false;
}

}  // namespace qev::net
