/*
 * Loads client settings from a file of KEY=value lines into ClientSettings: settings_read reads
 * the whole file, then settings_parse walks it line by line. Blank lines, '#' lines and lines
 * without '=' are skipped, and keys match in any case. Unknown keys are ignored, and the first bad
 * value stops parsing. Fields of `out` that no key names keep their earlier values.
 */
#include "client/settings.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "client/lineconn.h"
#include "client/marks.h"
#include "client/readall.h"
#include "lib/owners.h"

namespace qvaetools {

bool settings_parse(std::string_view text, std::string_view name, ClientSettings& out, std::string& why) {
  std::string_view rest = text;
  int n = 0;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without LF has no line end to find, so the rest of the text is taken whole.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // Every line is counted, skipped ones included, so the number in an error is the file's own
    // line number.
    ++n;
    std::string_view t = trim_blanks(line);
    if (t.empty() || t[0] == '#') continue;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_blanks(t.substr(0, eq));
    std::string_view value = trim_blanks(t.substr(eq + 1));
    auto bad = [&] {
      why = std::string(name) + ":" + std::to_string(n) + ": bad value for " + std::string(key) + ": \"" +
            std::string(value) + "\"";
      return false;
    };
    if (ascii_iequal(key, "SERVERS")) {
      if (!serverlist_parse(value, &out.servers)) return bad();
    } else if (ascii_iequal(key, "HOST")) {
      if (value.empty()) return bad();
      out.host = std::string(value);
    } else if (ascii_iequal(key, "PORT")) {
      if (value.empty()) return bad();
      out.port = std::string(value);
    } else if (ascii_iequal(key, "TIMEOUT")) {
      int v = 0;
      if (!parse_int(value, 1, 86400, v)) return bad();
      out.timeout = v;
    }
  }
  return true;
}

bool settings_read(const std::string& path, bool may_be_missing, ClientSettings& out, std::string& why) {
  std::string text;
  {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A missing optional file counts as success and leaves `out` unchanged.
    if (!fd && may_be_missing && errno == ENOENT) return true;
    if (!fd || !read_all(fd.get(), text)) {
      why = "cannot read the settings file " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  return settings_parse(text, path, out, why);
}

}  // namespace qvaetools
