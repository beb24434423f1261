// The QVID: an analysed mail's identifier in the protocol and its file name
// in the mailbox's folders.
//
//   YYYY-MM-DD-HH-MM-SS-mmm-CCCCCCCC-TTTT
//
// the local time the mail was named at, to the millisecond; the CRC-32 of
// the text the mail was scored from, in eight upper-case hex digits; the
// first four characters of the mailbox's (URL-encoded) name, "1234" filling
// in for a shorter one.  37 characters, each a letter, a digit, '-' or '%'.
//
// The form check is inline and needs no library, so the client checks an
// identifier by the same rule the daemon names mails by.
#ifndef QVAE_LIB_QVID_H_
#define QVAE_LIB_QVID_H_

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr std::size_t QVID_LENGTH = 37;
// Room for a QVID and its NUL, with the margin the connection's fields have.
inline constexpr std::size_t QVID_SIZE = 256;

// True when `qvid` has the form above: only such a text may name a corpus
// file, so an identifier taken from a mail never reaches outside a folder.
inline bool qvid_wellformed(std::string_view qvid) noexcept {
  if (qvid.size() != QVID_LENGTH) return false;
  for (char c : qvid) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '%';
    if (!ok) return false;
  }
  return true;
}

// A mail's name parts: the moment and the checksum; the QVID is made from
// them and the mailbox's name.
struct qvidname {
  timeval named{};
  uint32_t crc = 0;
};

// Writes the QVID of `n` for the mailbox `mailbox` into out (QVID_SIZE bytes).
void qvid_format(const qvidname& n, const char* mailbox, char* out) noexcept;
// The next name in the QVID's form: one millisecond on.
void qvid_next(qvidname* n) noexcept;

#endif  // QVAE_LIB_QVID_H_
