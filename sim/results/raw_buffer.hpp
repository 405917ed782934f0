// A byte buffer left uninitialised when it grows: a large stdio or text buffer costs only the pages a run
// fills, so a short run does not pay for clearing megabytes it never uses.
#pragma once

#include <cstddef>
#include <memory>

namespace selftune::sim {

class RawBuffer {
public:
    // Keeps nothing of the old contents.
    void resize(size_t n) {
        if (n != size_) p_ = std::make_unique_for_overwrite<char[]>(n);
        size_ = n;
    }
    char* data() { return p_.get(); }
    const char* data() const { return p_.get(); }
    size_t size() const { return size_; }

private:
    std::unique_ptr<char[]> p_;
    size_t size_ = 0;
};

} // namespace selftune::sim
