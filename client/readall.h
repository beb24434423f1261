// Reading a descriptor to its end, for the client's inputs: the mail on
// standard input, a spool entry, a settings file.
#ifndef QVAE_CLIENT_READALL_H_
#define QVAE_CLIENT_READALL_H_

#include <string>

namespace qvaetools {

// Appends everything up to the end of the file to `out`; false (errno set)
// when a read fails before it, with what was read so far appended.  An
// interrupted read is tried again.
bool read_all(int fd, std::string& out);

}  // namespace qvaetools

#endif  // QVAE_CLIENT_READALL_H_
