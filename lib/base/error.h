// The library's one way to fail with an errno, and the guard that keeps the
// errno of a failure across the calls that report it.
#pragma once

#include <cerrno>
#include <type_traits>

namespace busxchg {

// Sets errno and returns the failure value of the calling function: -1 for
// the int results, nullptr for the address results (fail_with<T *>).
template <typename T = int>
[[nodiscard]] inline T fail_with(int error) noexcept {
    errno = error;
    if constexpr (std::is_pointer_v<T>) {
        return nullptr;
    } else {
        return static_cast<T>(-1);
    }
}

// Restores errno when it goes out of scope.
class KeepErrno {
public:
    KeepErrno() noexcept : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno &) = delete;
    KeepErrno &operator=(const KeepErrno &) = delete;

private:
    int saved_;
};

}  // namespace busxchg
