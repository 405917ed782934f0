// A single-producer single-consumer ring of fixed-size records: the loop's thread pushes without a lock,
// a system call or an allocation; another thread drains. Its memory is allocated once, before the loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace selftune::control {

template <class T>
class SpscRing {
public:
    // Room for capacity records, rounded up to a power of two.
    explicit SpscRing(std::size_t capacity) {
        std::size_t n = 2;
        while (n < capacity) n <<= 1;
        mask_ = n - 1;
        slots_ = std::make_unique<T[]>(n);
    }
    std::size_t capacity() const { return mask_ + 1; }

    // The producer's next free slot, or null when the ring is full; commit() hands it over.
    T* claim() {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) > mask_) return nullptr;
        return &slots_[head & mask_];
    }
    void commit() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    // The consumer's oldest record, or null when the ring is empty; release() frees it.
    const T* front() const {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire)) return nullptr;
        return &slots_[tail & mask_];
    }
    // Seen by the producer: the consumer has taken every record.
    bool drained() const { return tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_relaxed); }
    void release() { tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

private:
    // Producer and consumer indices on their own cache lines, so neither side's writes slow the other.
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
    std::size_t mask_ = 0;
    std::unique_ptr<T[]> slots_;
};

} // namespace selftune::control
