/*
 * Formats a qvidname and a mailbox name as a QVID, and steps a qvidname on to the next
 * millisecond.
 */
#include "lib/qvid.h"

#include <cstdio>
#include <ctime>

void qvid_format(const qvidname& n, const char* mailbox, char* out) noexcept {
  time_t secs = n.named.tv_sec;
  tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &local);
  char when[40];
  std::snprintf(when, sizeof when, "%s-%03i", stamp, static_cast<int>(n.named.tv_usec / 1000));
  char tag[5] = "1234";
  // The mailbox's first characters replace up to four of "1234": "ab" gives the tag "ab34".
  for (int i = 0; i < 4 && mailbox[i] != '\0'; ++i) tag[i] = mailbox[i];
  std::snprintf(out, QVID_SIZE, "%s-%08X-%s", when, static_cast<unsigned>(n.crc), tag);
}

void qvid_next(qvidname* n) noexcept {
  // Rounds down to the millisecond, then adds one: 999500 becomes 1000000, which carries into the
  // next second at 0.
  n->named.tv_usec = (n->named.tv_usec / 1000 + 1) * 1000;
  if (n->named.tv_usec >= 1000000) {
    n->named.tv_usec = 0;
    ++n->named.tv_sec;
  }
}
