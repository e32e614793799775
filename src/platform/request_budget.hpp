// The memory budget of a server's unfinished requests.
//
// Every request holds a share from its first bytes until its handler has
// finished with it; one that cannot get its share is refused at once instead
// of making the service grow. Bodies over the large-body size draw on at most
// half of the budget, so a few large slow bodies leave room for the small
// requests. When the last share goes after a burst, freed memory is handed
// back to the system.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace tolvo::http_detail {

class RequestBudget {
 public:
  RequestBudget(std::size_t limit, std::size_t large_body) : limit_(limit), large_body_(large_body) {}

  // One request's share; gives it back when destroyed.
  class Share {
   public:
    Share() = default;
    explicit Share(RequestBudget* budget) : budget_(budget) {}
    Share(Share&& other) noexcept { *this = std::move(other); }
    Share& operator=(Share&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        large_ = std::exchange(other.large_, false);
      }
      return *this;
    }
    ~Share() { release(); }

    // Grows the share to `bytes` in all, of which the body is `body` bytes;
    // false (and unchanged) when the budget has no room for it.
    bool grow_to(std::size_t bytes, std::size_t body) {
      if (!budget_ || bytes <= bytes_) return true;
      const bool large = body > budget_->large_body_;
      if (!budget_->take(bytes - bytes_, large, large && !large_ ? bytes_ : 0)) return false;
      bytes_ = bytes;
      large_ = large;
      return true;
    }
    std::size_t bytes() const { return bytes_; }
    void release() {
      if (budget_ && bytes_ > 0) budget_->give_back(bytes_, large_);
      bytes_ = 0;
      large_ = false;
    }

   private:
    RequestBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
    bool large_ = false;
  };

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  // `more` bytes for a share; a share that becomes large moves the `moving`
  // bytes it held already to the large bodies' half.
  bool take(std::size_t more, bool large, std::size_t moving);
  void give_back(std::size_t bytes, bool large);

  const std::size_t limit_;
  const std::size_t large_body_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> held_large_{0};
  std::atomic<std::size_t> peak_{0};  // highest `held_` since memory was last handed back
};

}  // namespace tolvo::http_detail
