#include "client/marks.h"

namespace qvaetools {

std::string daemon_normalised(std::string_view s) {
  size_t nul = s.find('\0');
  if (nul != std::string_view::npos) s = s.substr(0, nul);
  std::string out;
  out.reserve(s.size());
  bool prev_blank = false;
  char pending = 0;
  for (char c : s) {
    if (wire_blank(c)) {
      if (!prev_blank) pending = c;
      prev_blank = true;
      continue;
    }
    if (prev_blank) out += pending;
    prev_blank = false;
    out += c;
  }
  return out;
}

std::vector<ViewLine> daemon_view(std::string_view mail) {
  std::vector<ViewLine> view;
  if (mail.empty()) {
    view.push_back({"X-Filler: Null Message", 0, 0, true});
    return view;
  }
  for (const WirePiece& p : wire_pieces(mail)) {
    // A CR inside the piece ends a line of the daemon's text.
    size_t seg = p.from;
    bool first = true;
    for (;;) {
      size_t cr = mail.substr(0, p.to).find('\r', seg);
      const bool final_seg = cr == std::string_view::npos;
      const size_t stop = final_seg ? p.to : cr;
      std::string raw;
      if (first && p.stuffed) raw += '.';
      raw.append(mail.substr(seg, stop - seg));
      ViewLine v;
      v.text = daemon_normalised(raw);
      v.from = seg;
      v.to = final_seg ? p.end : cr + 1;
      v.ends_line = final_seg && p.last;
      view.push_back(std::move(v));
      if (final_seg) break;
      seg = cr + 1;
      first = false;
    }
  }
  return view;
}

std::vector<std::string> reply_lines(std::string_view reply) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < reply.size()) {
    size_t nl = reply.find("\r\n", start);
    if (nl == std::string_view::npos) nl = reply.size();
    std::string_view line = reply.substr(start, nl - start);
    if (line == ".") break;
    out.emplace_back(line);
    start = nl + 2;
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view header_name(std::string_view line) {
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (line.empty() || !alnum(line[0])) return {};
  size_t i = 1;
  while (i < line.size() && (alnum(line[i]) || line[i] == '-')) ++i;
  if (i < line.size() && line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ')) {
    return line.substr(0, i);
  }
  return {};
}

std::string_view mail_line_end(std::string_view mail) {
  size_t nl = mail.find('\n');
  if (nl != std::string_view::npos && nl > 0 && mail[nl - 1] == '\r') return "\r\n";
  return "\n";
}

bool same_address(std::string_view a, std::string_view b) {
  auto split = [](std::string_view s, std::string_view& local, std::string_view& domain) {
    while (!s.empty() && wire_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (wire_blank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    if (s.size() >= 2 && s.front() == '<' && s.back() == '>') s = s.substr(1, s.size() - 2);
    const size_t at = s.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
    local = s.substr(0, at);
    domain = s.substr(at + 1);
    return true;
  };
  std::string_view al, ad, bl, bd;
  return split(a, al, ad) && split(b, bl, bd) && al == bl && ascii_iequal(ad, bd);
}

bool is_mark_name(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view n = line.substr(0, colon);
  auto skip = [](char c) { return wire_blank(c) || c == '>'; };
  while (!n.empty() && skip(n.front())) n.remove_prefix(1);
  while (!n.empty() && skip(n.back())) n.remove_suffix(1);
  return ascii_iequal(n, PROTO_MARK_VERDICT) || ascii_iequal(n, PROTO_MARK_QVID);
}

std::string without_marks(std::string_view mail, bool* removed) {
  std::string cur(mail);
  if (removed != nullptr) *removed = false;
  for (;;) {
    // An empty line of the mail is an empty line of the daemon's text, so
    // the header section ends by then: the body, however large, is not read.
    size_t head = cur.size();
    for (std::string_view gap : {"\n\n", "\n\r\n"}) {
      const size_t at = cur.find(gap);
      if (at != std::string::npos) head = std::min(head, at + gap.size());
    }
    const std::vector<ViewLine> view = daemon_view(std::string_view(cur).substr(0, head));
    std::vector<std::pair<size_t, size_t>> cuts;
    bool in_mark = false;
    bool whole_line = false;  // the last cut began at the start of a line
    for (const ViewLine& v : view) {
      // The header section ends at the first line the daemon reads as empty
      // (it drops trailing blanks).
      if (v.text.find_first_not_of(" \t") == std::string::npos) break;
      const bool continuation = wire_blank(v.text[0]);
      in_mark = continuation ? in_mark : is_mark_name(v.text);
      if (!in_mark || v.from == v.to) continue;
      // A line whose every byte so far goes counts as whole: the pieces of
      // a long field take its line end with them.
      const bool line_start = v.from == 0 || cur[v.from - 1] == '\n' ||
                              (whole_line && !cuts.empty() && cuts.back().second == v.from);
      whole_line = line_start;
      size_t from = v.from, to = v.to;
      if (!line_start) {
        // Inside a line: the line keeps one line end, its own, and the
        // lone CR that set the field apart goes with the field.
        while (to > from && (cur[to - 1] == '\n' || cur[to - 1] == '\r')) --to;
        if (cur[from - 1] == '\r') --from;
      }
      if (to > from) cuts.emplace_back(from, to);
    }
    if (cuts.empty()) return cur;
    if (removed != nullptr) *removed = true;
    std::string next;
    next.reserve(cur.size());
    size_t at = 0;
    for (const auto& [from, to] : cuts) {
      next.append(cur, at, from - at);
      at = to;
    }
    next.append(cur, at, std::string::npos);
    cur = std::move(next);
  }
}

std::optional<std::string> apply_marks(std::string_view mail, std::string_view reply, std::string_view qvid) {
  const std::vector<ViewLine> view = daemon_view(mail);
  const std::vector<std::string> r = reply_lines(reply);
  const std::string_view eol = mail_line_end(mail);
  const std::string bracketed = std::string("<").append(qvid).append(">");

  std::string out;
  out.reserve(mail.size() + 256);
  std::string pending;      // added lines waiting for the end of a mail line
  bool at_line_end = true;  // everything handed on so far ends a mail line
  bool borrowed_eol = false;

  // Hands on view line k's bytes, with `cut` bytes at offset `at` taken out
  // or `put` put in there.
  auto copy = [&](size_t k, size_t at = 0, size_t cut = 0, std::string_view put = {}) {
    const ViewLine& v = view[k];
    if (cut == 0 && put.empty()) at = v.to;
    out.append(mail.substr(v.from, at - v.from));
    out.append(put);
    out.append(mail.substr(at + cut, v.to - at - cut));
    at_line_end = v.ends_line;
    if (at_line_end && !pending.empty()) {
      out += pending;
      pending.clear();
    }
  };
  auto add = [&](std::string_view line) {
    std::string& to = at_line_end ? out : pending;
    if (&to == &out && !out.empty() && out.back() != '\n') {
      // Behind a last line without a line end: it gets one, and the added
      // line goes without, so the mail still ends as it did.
      out += eol;
      borrowed_eol = true;
    }
    to.append(line);
    to.append(eol);
  };
  // The view lines a header line at k continues in the header section.
  auto header_end = [&](size_t k) {
    size_t e = k + 1;
    while (e < view.size() && !view[e].text.empty() && wire_blank(view[e].text[0])) ++e;
    return e;
  };
  auto unfolded = [&](size_t k, size_t e, size_t namelen) {
    std::string u;
    bool last_blank = false;
    for (size_t m = k; m < e; ++m) {
      std::string_view t = view[m].text;
      if (m == k) t.remove_prefix(std::min(namelen + 2, t.size()));
      if (m > k) {
        // The continuation's line end is dropped; only blank runs shrink,
        // and a value that starts on a continuation line starts at its text.
        if ((last_blank || u.empty()) && !t.empty() && wire_blank(t[0])) t.remove_prefix(1);
      }
      u.append(t);
      last_blank = !u.empty() && wire_blank(u.back());
    }
    return u;
  };

  bool inbody = false;
  size_t i = 0, j = 0;
  while (j < r.size()) {
    if (i < view.size() && view[i].text == r[j]) {
      if (view[i].text.empty()) inbody = true;
      copy(i++);
      ++j;
      continue;
    }
    const std::string_view rname = header_name(r[j]);
    if (i < view.size() && !inbody) {
      const std::string_view vname = header_name(view[i].text);
      const size_t e = vname.empty() ? i + 1 : header_end(i);
      if (!vname.empty() && ascii_iequal(vname, "Subject") && ascii_iequal(rname, "Subject")) {
        const std::string u = unfolded(i, e, vname.size());
        const std::string_view rv = std::string_view(r[j]).substr(rname.size() + 2);
        const std::string tagged = (std::string(kSpamTag) + u).substr(0, kTaggedSubjectMax);
        const bool had_tag = u.compare(0, kSpamTag.size(), kSpamTag) == 0;
        const size_t at = view[i].from + vname.size() + 2;
        if (view[i].text.size() == vname.size() + 1 && view[i].from != view[i].to &&
            rv == (u.empty() ? std::string(kSpamTag) + std::string(kNoSubject) : tagged)) {
          // "Subject:" alone on its line: the tag goes right after the
          // colon, the value (if any) following on the continuation lines;
          // an empty subject becomes the one the daemon gives a mail
          // without, so that the mail keeps a single Subject.
          const size_t colon = view[i].from + vname.size();
          size_t blanks = colon + 1;
          while (blanks < view[i].to && wire_blank(mail[blanks])) ++blanks;
          const std::string put = std::string(" ").append(u.empty() ? rv : kSpamTag.substr(0, 5));
          copy(i, colon + 1, blanks - colon - 1, put);
          for (size_t m = i + 1; m < e; ++m) copy(m);
          i = e;
          ++j;
          continue;
        }
        if (rv == tagged) {
          // Tagged: the six bytes go in right after "Subject: ".
          copy(i, at, 0, kSpamTag);
          for (size_t m = i + 1; m < e; ++m) copy(m);
          i = e;
          ++j;
          continue;
        }
        if (had_tag && (rv == u.substr(kSpamTag.size()) || rv == u.substr(0, kTaggedSubjectMax))) {
          // An earlier tag, taken off for the analysis (and given again
          // when the verdict is spam once more).
          size_t tag = at;
          while (tag < view[i].to && wire_blank(mail[tag])) ++tag;
          const bool retagged = rv != u.substr(kSpamTag.size());
          if (retagged || mail.substr(tag, 5) != "SPAM:" || tag + 6 > view[i].to) {
            copy(i);
          } else {
            copy(i, tag, 6);
          }
          for (size_t m = i + 1; m < e; ++m) copy(m);
          i = e;
          ++j;
          continue;
        }
      }
      if (!vname.empty() && ascii_iequal(vname, "Message-ID") && ascii_iequal(rname, "Message-ID") &&
          std::string_view(r[j]).substr(rname.size() + 2) == bracketed) {
        for (size_t m = i; m < e; ++m) copy(m);  // the mail's own stays
        i = e;
        ++j;
        continue;
      }
      if (!vname.empty() &&
          (ascii_iequal(vname, PROTO_MARK_QVID) || ascii_iequal(vname, PROTO_MARK_VERDICT))) {
        i = e;  // an earlier analysis's mark, taken off
        continue;
      }
    }
    if (r[j].empty() || ascii_iequal(rname, "Subject") || ascii_iequal(rname, "Message-ID") ||
        ascii_iequal(rname, PROTO_MARK_QVID) || ascii_iequal(rname, PROTO_MARK_VERDICT)) {
      add(r[j]);
      ++j;
      continue;
    }
    return std::nullopt;
  }
  if (i != view.size()) return std::nullopt;
  out += pending;
  if (borrowed_eol && out.size() >= eol.size() &&
      out.compare(out.size() - eol.size(), eol.size(), eol) == 0) {
    out.resize(out.size() - eol.size());
  }
  return out;
}

}  // namespace qvaetools
