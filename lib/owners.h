// RAII owners for the library's records and for descriptors, for use at call
// sites and in owning records.  The free-function families stay the API;
// these only make sure the destroy call happens on every path.
#ifndef QVAE_LIB_OWNERS_H_
#define QVAE_LIB_OWNERS_H_

#include <unistd.h>

#include <memory>
#include <utility>

#include "lib/buffer.h"

struct bffr_deleter {
  void operator()(bffr* p) const noexcept { bffr_destroy(&p); }
};
// Owns one bffr; .get() for the family's calls.  Create with
// bffr_ptr(bffr_create(n)) and test for NULL (out of memory).
using bffr_ptr = std::unique_ptr<bffr, bffr_deleter>;

// Owns one file or socket descriptor (-1 = none) and closes it once.
class unique_fd {
 public:
  unique_fd() noexcept = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~unique_fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the present descriptor (if any) and takes fd.
  void reset(int fd = -1) noexcept {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

#endif  // QVAE_LIB_OWNERS_H_
