/*
 * Walks a parsed GMime message depth first and hands what it finds to the wordcutter. The walk
 * goes message, then its header fields, then its body object. A multipart recurses into each
 * child, and a message part walks its nested message. A leaf part gives either its decoded text
 * (HTML through htmltext) or its type and file name. One walker shares its `parts` count across
 * the whole recursion, and the cutter's `budget` is shared by every text part.
 */
#include "mail/mime_walk.h"

#include <string>

#include "mail/gobject_refs.h"
#include "mail/html_text.h"

namespace {

// Text of a text part in UTF-8: transfer encoding undone, its charset
// converted; bytes that are no UTF-8 read as windows-1252.
std::string parttext(GMimePart* part) {
  gstr t(g_mime_text_part_get_text(GMIME_TEXT_PART(part)));
  if (t.p == nullptr) return {};
  std::string s(t.p);
  // Text that is not UTF-8 is tried as WINDOWS-1252, then ISO-8859-1; if both conversions fail,
  // the raw bytes are kept and the cutter treats invalid bytes as separators.
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    gstr u(g_convert(s.data(), static_cast<gssize>(s.size()), "UTF-8", "WINDOWS-1252", nullptr, nullptr,
                     nullptr));
    if (u.p == nullptr) {
      u.p = g_convert(s.data(), static_cast<gssize>(s.size()), "UTF-8", "ISO-8859-1", nullptr, nullptr,
                      nullptr);
    }
    if (u.p != nullptr) s = u.p;
  }
  return s;
}

struct walker {
  wordcutter& cut;
  const mimewords_options& o;
  // Counts every object entered, multiparts and message parts included, across the whole walk.
  int parts = 0;

  void headers(GMimeObject* object) {
    if (!o.headers) return;
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    if (list == nullptr) return;
    const int n = g_mime_header_list_get_count(list);
    for (int k = 0; k < n; ++k) {
      GMimeHeader* h = g_mime_header_list_get_header_at(list, k);
      const char* name = g_mime_header_get_name(h);
      const char* value = g_mime_header_get_value(h);
      if (name == nullptr || value == nullptr) continue;
      // Every field reaches field() for the origin words, even one that gives no words of its own
      // below.
      cut.field(name, value);
      std::string prefix;
      if (!mimewords_fieldprefix(name, o, &prefix)) continue;
      std::string v(value);
      if (!g_utf8_validate(v.data(), static_cast<gssize>(v.size()), nullptr)) {
        gstr u(g_convert(v.data(), static_cast<gssize>(v.size()), "UTF-8", "WINDOWS-1252", nullptr, nullptr,
                         nullptr));
        if (u.p != nullptr) v = u.p;
      }
      cut.text(v, prefix);
    }
  }

  void message(GMimeMessage* m, int depth) {
    headers(GMIME_OBJECT(m));
    GMimeObject* body = g_mime_message_get_mime_part(m);
    if (body != nullptr) object(body, depth + 1);
  }

  void object(GMimeObject* obj, int depth) {
    // Thanks to short-circuiting, a null or too-deep object is not counted. Depth runs 0 for the
    // top message, 1 for its body, and 2 for a multipart's child.
    if (obj == nullptr || depth > kMimeMaxDepth || ++parts > kMimeMaxParts) return;
    if (GMIME_IS_MULTIPART(obj)) {
      GMimeMultipart* mp = GMIME_MULTIPART(obj);
      const int n = g_mime_multipart_get_count(mp);
      // Stops early once a child's subtree has pushed `parts` past the limit.
      for (int k = 0; k < n && parts <= kMimeMaxParts; ++k) {
        object(g_mime_multipart_get_part(mp, k), depth + 1);
      }
      return;
    }
    if (GMIME_IS_MESSAGE_PART(obj)) {
      GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
      // Passes the same depth: message() adds one for the body, so a nested message costs one
      // level, like a multipart.
      if (m != nullptr) message(m, depth);
      return;
    }
    if (!GMIME_IS_PART(obj)) return;
    GMimePart* part = GMIME_PART(obj);
    GMimeContentType* type = g_mime_object_get_content_type(obj);
    const bool text = type != nullptr && g_mime_content_type_is_type(type, "text", "*");
    // Counts as an attachment only with both an attachment disposition and a file name, so a text
    // part marked attachment but nameless is still read as text.
    const bool attached = [&] {
      GMimeContentDisposition* d = g_mime_object_get_content_disposition(obj);
      return d != nullptr && g_mime_content_disposition_is_attachment(d) &&
             g_mime_part_get_filename(part) != nullptr;
    }();
    if (text && GMIME_IS_TEXT_PART(obj) && !attached) {
      if (cut.budget == 0) return;
      std::string t = parttext(part);
      // Trimmed before the HTML conversion. With a budget of 100 and a part of 300 bytes, 100
      // bytes are read, the budget drops to 0, and later text parts are skipped.
      if (t.size() > cut.budget) t.resize(cut.budget);
      cut.budget -= t.size();
      if (g_mime_content_type_is_type(type, "text", "html")) t = htmltext(t, cut);
      cut.text(t, {});
      return;
    }
    if (type != nullptr) {
      gstr mime(g_mime_content_type_get_mime_type(type));
      if (mime.p != nullptr) cut.token("type:", mime.p);
    }
    if (const char* name = g_mime_part_get_filename(part); name != nullptr) {
      cut.text(name, "name:");
    }
  }
};

}  // namespace

void mimewalk_message(GMimeMessage* message, wordcutter& cut) {
  walker w{cut, cut.options()};
  w.message(message, 0);
}
