// File bytes that all requests of the process together may hold in RAM. A part that
// would go past it is held in an unnamed temp file instead, so a thousand uploads in
// flight cannot take memory without bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace form {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::int64_t bytes) : left_(bytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // What is not held at the moment.
  std::int64_t left() const { return left_.load(std::memory_order_relaxed); }

  // A share of the budget, given back when it goes away. Move-only.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(MemoryBudget* budget) : budget_(budget) {}
    Hold(Hold&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~Hold() { release(); }

    // Takes n more bytes when the budget has them; without a budget, always.
    bool grow(std::int64_t n) {
      if (budget_ && budget_->left_.fetch_sub(n, std::memory_order_relaxed) < n) {
        budget_->left_.fetch_add(n, std::memory_order_relaxed);
        return false;
      }
      bytes_ += n;
      return true;
    }

    // Takes n more bytes even past the budget (for bytes that have nowhere else to go).
    void force(std::int64_t n) {
      if (budget_) budget_->left_.fetch_sub(n, std::memory_order_relaxed);
      bytes_ += n;
    }

    // The budget this share is of; null for none.
    const MemoryBudget* budget() const { return budget_; }

    // Gives everything back.
    void release() {
      if (budget_ && bytes_ != 0) budget_->left_.fetch_add(bytes_, std::memory_order_relaxed);
      bytes_ = 0;
    }

   private:
    MemoryBudget* budget_ = nullptr;
    std::int64_t bytes_ = 0;
  };

 private:
  std::atomic<std::int64_t> left_;
};

}  // namespace form
