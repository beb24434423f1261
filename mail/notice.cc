#include "mail/notice.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "lib/buffer.h"
#include "lib/owners.h"
#include "mail/mail_processor.h"

namespace {

constexpr char kEndLine[] = ".\r\n";

// Appends printf-formatted text to a buffer.  Header values have no length
// limit: a text beyond the stack array is formatted on the heap.
void catf(bffr* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void catf(bffr* b, const char* fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    bffr_strcat(b, small);
  } else {
    char* big = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (big != nullptr) {
      std::vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap2);
      bffr_strcat(b, big);
      std::free(big);
    }
  }
  va_end(ap2);
}

}  // namespace

void notice_build(bffr* out, mailproc* mp, const noticeinfo* info) noexcept {
  if (out == nullptr || mp == nullptr || info == nullptr) return;
  const char* recorded = info->wasspam ? "SPAM" : "GOOD";
  const char* corrected = info->wasspam ? "GOOD" : "SPAM";
  const char* label = info->wasspam ? "G O O D" : "S P A M";

  // The fields a notice names are looked for in the whole header section:
  // in a mail of many fields they stand past the index's last record.
  bffr_ptr value(bffr_create(64));
  auto field = [mp, &value](const char* name) {
    return value != nullptr && mailproc_getsectionfield(mp, name, value.get()) >= 0;
  };
  bffr_clear(out);
  catf(out, "Return-Path: <%s>\r\n", info->adminaddr);
  if (field("Delivered-To")) catf(out, "Delivered-To: %s\r\n", bffr_head(value.get()));
  bffr_strcat(out, "Received: (Quorvane Analysis Engine v1.0)\r\n");
  for (int i = mailproc_getheader(mp, 0, "Received", nullptr); i >= 0;
       i = mailproc_getheaderfollowing(mp, 0, "Received", i, nullptr)) {
    // The raw value keeps its continuation lines and closes its own line.
    bffr_strcat(out, "Received: ");
    bffr_cat(out, mp->headers[i]->value);
  }
  catf(out, "From: Quorvane Server <%s>\r\n", info->adminaddr);
  if (field("To")) catf(out, "To: %s\r\n", bffr_head(value.get()));
  if (field("Subject")) {
    bffr* subject = bffr_create(256);
    if (subject != nullptr) {
      bffr_strcpy(subject, bffr_head(value.get()));
      int at = bffr_strstr(subject, "SPAM: ");
      if (at >= 0) {
        bffr_goto(subject, at);
        bffr_dele(subject, 6);
      }
      at = bffr_strstr(subject, "Fwd: ");
      if (at >= 0) {
        bffr_goto(subject, at);
        bffr_dele(subject, 5);
      }
      catf(out, "Subject: Message Tag Correction: %s: %s\r\n", label, bffr_head(subject));
      bffr_destroy(&subject);
    }
  }
  bffr_strcat(out, "Mime-Version: 1.0\r\n");
  bffr_strcat(out, "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n");
  catf(out, "Date: %s\r\n", info->date);
  bffr_strcat(out, "X-Mailer: Quorvane Analysis Engine v1.0\r\n");
  bffr_strcat(out, "\r\n");
  bffr_strcat(out, "Message from Quorvane Server\r\n");
  bffr_strcat(out, "\r\n");
  catf(out, "Your message with QVID: %s originally marked\r\n", info->qvid);
  catf(out, "as %s: %.8f, has been correctly recognized as %s: 0.50000000.\r\n", recorded,
       static_cast<double>(info->qvp), corrected);
  bffr_strcat(out, kEndLine);
}
