#include "client/readall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qvaetools {

bool read_all(int fd, std::string& out) {
  // A file says how long it is: one allocation instead of a doubling per
  // read.  A pipe does not.
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(out.size() + static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace qvaetools
