// Owners of what GLib and GMime hand out: a GObject reference (gref) and a
// g_malloc'd string (gstr), released when the owner goes.
#ifndef QVAE_MAIL_GOBJECT_REFS_H_
#define QVAE_MAIL_GOBJECT_REFS_H_

#include <glib-object.h>

// Owns one GObject reference.
template <typename T>
struct gref {
  T* p = nullptr;
  explicit gref(T* q) noexcept : p(q) {}
  gref(const gref&) = delete;
  gref& operator=(const gref&) = delete;
  ~gref() {
    if (p != nullptr) g_object_unref(p);
  }
};

// Owns one g_malloc'd string.
struct gstr {
  char* p = nullptr;
  explicit gstr(char* q) noexcept : p(q) {}
  gstr(const gstr&) = delete;
  gstr& operator=(const gstr&) = delete;
  ~gstr() { g_free(p); }
};

#endif  // QVAE_MAIL_GOBJECT_REFS_H_
