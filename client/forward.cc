#include "client/forward.h"

#include <vector>

#include "client/marks.h"
#include "client/wire.h"
#include "lib/protocol_text.h"
#include "lib/qvid.h"

namespace qvaetools {

namespace {

// Bounds on what a walk keeps, so that no mail costs more than its length:
// boundaries are at most 70 bytes, and the values read here are short.
constexpr size_t kMaxBoundaries = 32;
constexpr size_t kMaxBoundary = 200;
constexpr size_t kMaxValue = 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && wire_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && wire_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// "Name: value" (or "Name:value"): a name without blanks before a colon.
bool split_field(std::string_view line, std::string_view& name, std::string_view& value) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = trim(line.substr(0, colon));
  if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) return false;
  value = line.substr(colon + 1);
  return true;
}

void append_capped(std::string& to, std::string_view more) {
  if (to.size() < kMaxValue) to.append(more.substr(0, kMaxValue - to.size()));
}

// The text between the first '<' and the next '>', trimmed.
std::string bracketed(std::string_view value) {
  const size_t lt = value.find('<');
  if (lt == std::string_view::npos) return {};
  const size_t gt = value.find('>', lt + 1);
  if (gt == std::string_view::npos) return {};
  return std::string(trim(value.substr(lt + 1, gt - lt - 1)));
}

// The line a mail program writes above a forwarded or original message:
// words between runs of dashes (in any language), a rule of underscores
// (Outlook), or Apple Mail's words.  A MIME boundary has no blank in it.
bool is_banner(std::string_view line) {
  const std::string_view t = trim(line);
  if (ascii_iequal(t, "Begin forwarded message:")) return true;
  if (t.size() >= 10 && t.find_first_not_of('_') == std::string_view::npos) return true;
  const size_t l = t.find_first_not_of('-');
  if (l == std::string_view::npos || l < 2) return false;
  const size_t r = t.find_last_not_of('-');
  if (t.size() - 1 - r < 2) return false;
  const std::string_view words = trim(t.substr(l, r - l + 1));
  return !words.empty() && words.find(' ') != std::string_view::npos;
}

// The boundary parameter of a Content-Type value.
std::string boundary_of(std::string_view content_type) {
  const std::string low = lower(content_type);
  const size_t at = low.find("boundary=");
  if (at == std::string::npos) return {};
  std::string_view v = content_type.substr(at + 9);
  if (!v.empty() && v.front() == '"') {
    v.remove_prefix(1);
    v = v.substr(0, v.find('"'));
  } else {
    v = v.substr(0, v.find_first_of("; \t"));
  }
  return v.size() <= kMaxBoundary ? std::string(v) : std::string();
}

// The media type of a Content-Type value, in lower case.
std::string media_type(std::string_view content_type) {
  return lower(trim(content_type.substr(0, content_type.find(';'))));
}

class Scan {
 public:
  explicit Scan(std::string_view content_type) { enter(content_type, ""); }

  // One line of the body, without its line end, starting at offset `at`.
  void line(std::string_view text, size_t at) {
    if (pending_.kind != Kind::kNone && continues(text)) {
      append_capped(pending_.value, " ");
      append_capped(pending_.value, trim(text.substr(pending_.prefix.size())));
      return;
    }
    finish_mark();
    switch (mode_) {
      case Mode::kPartHeader:
        part_header_line(text);
        return;
      case Mode::kOriginal:
        original_line(text);
        return;
      case Mode::kContent:
        if (boundary_line(text)) return;
        break;
      case Mode::kDone:
        break;
    }
    if (at < kForwardWindow) inline_line(text);
  }

  // Nothing further in the body can change the marks.
  bool finished(size_t at) const {
    if (pending_.kind != Kind::kNone) return false;
    if (marks_.has_qvid && marks_.has_verdict) return true;
    return at >= kForwardWindow && mode_ == Mode::kDone;
  }

  ForwardedMarks marks() {
    finish_mark();
    return marks_;
  }

 private:
  enum class Mode { kContent, kPartHeader, kOriginal, kDone };
  enum class Block { kNone, kAfterBanner, kIn };
  enum class Kind { kNone, kQvid, kVerdict };

  // A mark's field being read: it may go on in continuation lines, which
  // begin with the same quote marks and then a blank.
  struct Pending {
    Kind kind = Kind::kNone;
    std::string value;
    std::string prefix;
  };

  bool continues(std::string_view text) const {
    if (text.substr(0, pending_.prefix.size()) != pending_.prefix) return false;
    const std::string_view rest = text.substr(pending_.prefix.size());
    return !rest.empty() && wire_blank(rest[0]) && !trim(rest).empty();
  }

  // A field line: the start of a mark when it names one not found yet.
  void mark_field(std::string_view text, std::string_view prefix) {
    std::string_view name, value;
    if (!split_field(text.substr(prefix.size()), name, value)) return;
    Kind kind = Kind::kNone;
    if (ascii_iequal(name, PROTO_MARK_QVID) && !marks_.has_qvid) kind = Kind::kQvid;
    if (ascii_iequal(name, PROTO_MARK_VERDICT) && !marks_.has_verdict) kind = Kind::kVerdict;
    if (kind == Kind::kNone) return;
    pending_.kind = kind;
    pending_.value.clear();
    append_capped(pending_.value, trim(value));
    pending_.prefix.assign(prefix);
  }

  // A mark with no value counts no more than a line that names none.
  void finish_mark() {
    if (pending_.kind == Kind::kNone) return;
    if (!trim(pending_.value).empty()) {
      if (pending_.kind == Kind::kQvid) {
        marks_.qvid = bracketed(pending_.value);
        marks_.has_qvid = true;
      } else {
        marks_.verdict = bracketed(pending_.value);
        marks_.has_verdict = true;
      }
    }
    pending_.kind = Kind::kNone;
  }

  // A part of `content_type` (its transfer encoding `encoding`) begins.
  void enter(std::string_view content_type, std::string_view encoding) {
    const std::string type = media_type(content_type);
    block_ = Block::kNone;
    if (type.rfind("multipart/", 0) == 0) {
      const std::string b = boundary_of(content_type);
      if (!b.empty() && boundaries_.size() < kMaxBoundaries) boundaries_.push_back(b);
      mode_ = boundaries_.empty() ? Mode::kDone : Mode::kContent;
    } else if (type == "message/rfc822" && !attached_seen_) {
      // Only the first attached message is read, and only as it stands.
      attached_seen_ = true;
      const std::string enc = lower(trim(encoding));
      const bool identity = enc.empty() || enc == "7bit" || enc == "8bit" || enc == "binary";
      mode_ = identity ? Mode::kOriginal : Mode::kDone;
    } else {
      mode_ = boundaries_.empty() || attached_seen_ ? Mode::kDone : Mode::kContent;
    }
  }

  // "--boundary" starts a part, "--boundary--" ends the multipart.
  bool boundary_line(std::string_view text) {
    if (text.substr(0, 2) != "--") return false;
    std::string_view b = text.substr(2);
    while (!b.empty() && wire_blank(b.back())) b.remove_suffix(1);
    const bool closing = b.size() >= 2 && b.substr(b.size() - 2) == "--";
    for (const std::string& known : boundaries_) {
      if (b == known) {
        mode_ = Mode::kPartHeader;
        part_ = {};
        part_type_.clear();
        part_encoding_.clear();
        return true;
      }
      if (closing && b.substr(0, b.size() - 2) == known) {
        block_ = Block::kNone;
        return true;
      }
    }
    return false;
  }

  void part_header_line(std::string_view text) {
    if (trim(text).empty()) {
      finish_part_field();
      enter(part_type_, part_encoding_);
      return;
    }
    if (wire_blank(text[0])) {
      append_capped(part_.value, " ");
      append_capped(part_.value, trim(text));
      return;
    }
    finish_part_field();
    std::string_view name, value;
    if (!split_field(text, name, value)) return;
    part_.prefix.assign(name);
    append_capped(part_.value, trim(value));
  }

  void finish_part_field() {
    if (ascii_iequal(part_.prefix, "Content-Type") && part_type_.empty()) part_type_ = part_.value;
    if (ascii_iequal(part_.prefix, "Content-Transfer-Encoding") && part_encoding_.empty()) {
      part_encoding_ = part_.value;
    }
    part_ = {};
  }

  // The attached original's header, up to its empty line.
  void original_line(std::string_view text) {
    if (trim(text).empty()) {
      mode_ = Mode::kDone;
      return;
    }
    mark_field(text, "");
  }

  // Quoted lines count anywhere, plain ones in the block of header lines
  // below a banner, which ends at an empty line.
  void inline_line(std::string_view text) {
    size_t q = 0;
    bool quoted = false;
    while (q < text.size() && (text[q] == '>' || wire_blank(text[q]))) quoted |= text[q++] == '>';
    if (q == text.size()) {
      if (block_ == Block::kIn) block_ = Block::kNone;
      return;
    }
    if (is_banner(text.substr(q))) {
      block_ = Block::kAfterBanner;
      return;
    }
    if (block_ == Block::kAfterBanner) block_ = Block::kIn;
    if (quoted || block_ == Block::kIn) mark_field(text, text.substr(0, q));
  }

  ForwardedMarks marks_;
  Pending pending_;
  Mode mode_ = Mode::kDone;
  Block block_ = Block::kNone;
  std::vector<std::string> boundaries_;
  bool attached_seen_ = false;
  Pending part_;  // a part's header field: prefix holds its name
  std::string part_type_;
  std::string part_encoding_;
};

// The unfolded value of the first field `name` of a header section.
std::string header_value(std::string_view header, std::string_view name) {
  std::string value;
  bool in = false;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t nl = header.find('\n', pos);
    if (nl == std::string_view::npos) nl = header.size();
    std::string_view line = header.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && wire_blank(line[0])) {
      if (in) {
        append_capped(value, " ");
        append_capped(value, trim(line));
      }
      continue;
    }
    if (in) return value;
    std::string_view n, v;
    if (split_field(line, n, v) && ascii_iequal(n, name)) {
      in = true;
      append_capped(value, trim(v));
    }
  }
  return value;
}

// A verdict as the daemon writes it: the word, a blank and the number.
bool verdict_wellformed(std::string_view v) {
  if (v.size() < 6 || v.size() > 32) return false;
  if (v.substr(0, 5) != "SPAM " && v.substr(0, 5) != "GOOD ") return false;
  const std::string_view number = v.substr(5);
  return number.find_first_not_of("0123456789.") == std::string_view::npos &&
         number.find_first_of("0123456789") != std::string_view::npos;
}

}  // namespace

ForwardedMarks forwarded_marks(std::string_view body, std::string_view content_type) {
  Scan scan(content_type);
  size_t pos = 0;
  while (pos < body.size() && !scan.finished(pos)) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = body.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    scan.line(line, pos);
    pos = nl + 1;
  }
  return scan.marks();
}

std::optional<std::string> forward_as_return(std::string_view mail) {
  // The header section ends where the daemon's does: at the first line of
  // its text that is empty once trailing blanks go.
  size_t head = std::string_view::npos;
  for (std::string_view gap : {"\n\n", "\n\r\n"}) {
    const size_t at = mail.find(gap);
    if (at != std::string_view::npos) head = std::min(head, at + gap.size());
  }
  if (head == std::string_view::npos) return std::nullopt;
  size_t end = std::string_view::npos;
  for (const ViewLine& v : daemon_view(mail.substr(0, head))) {
    if (v.text.find_first_not_of(" \t") == std::string::npos) {
      end = v.from;
      break;
    }
    if (!wire_blank(v.text[0]) && is_mark_name(v.text)) return std::nullopt;
  }
  // The marks go in as whole lines, in front of the line that ends the
  // header section.
  if (end == std::string_view::npos || (end > 0 && mail[end - 1] != '\n')) return std::nullopt;
  const size_t body = mail.find('\n', end) + 1;
  const ForwardedMarks m =
      forwarded_marks(mail.substr(body), header_value(mail.substr(0, end), "Content-Type"));
  if (!m.has_qvid || !m.has_verdict || !qvid_wellformed(m.qvid) || !verdict_wellformed(m.verdict)) {
    return std::nullopt;
  }
  const std::string_view eol = mail_line_end(mail);
  std::string out;
  out.reserve(mail.size() + 128);
  out.append(mail.substr(0, end));
  out.append(PROTO_MARK_QVID).append(": <").append(m.qvid).append(">").append(eol);
  out.append(PROTO_MARK_VERDICT).append(": <").append(m.verdict).append(">").append(eol);
  out.append(mail.substr(end));
  return out;
}

}  // namespace qvaetools
