// qvae-client's settings file: KEY=VALUE lines naming the daemon to use
// (HOST, PORT, or a list of daemons in SERVERS) and how long to wait for it
// (TIMEOUT).  Keys are read in any case; blanks around keys and values, a
// CR before the line end, empty lines and lines that begin with "#" do not
// count; a line without "=" and a key of any other name are passed over.  A
// key given twice takes its last value.
//
// Only the file is read here: which file, and that a value given on the
// command line wins over the file's, is the program's business.
#ifndef QVAE_CLIENT_SETTINGS_H_
#define QVAE_CLIENT_SETTINGS_H_

#include <optional>
#include <string>
#include <string_view>

#include "lib/rendezvous.h"

namespace qvaetools {

// What one settings file says; a key it does not give stays unset (empty
// for SERVERS).
struct ClientSettings {
  std::optional<std::string> host;  // never empty when set
  std::optional<std::string> port;  // never empty when set, not checked further
  std::optional<int> timeout;       // seconds, 1 to 86400
  serverlist servers;
};

// Reads the text of a settings file; `name` is the file's name for the
// reason.  False at the first bad value, with `why` saying
// "NAME:LINE: bad value for KEY: "VALUE"" (KEY as the file spells it);
// `out` then holds what came before that line, which is not to be used.
bool settings_parse(std::string_view text, std::string_view name, ClientSettings& out, std::string& why);

// Reads the settings file at `path` into `out`.  A missing file leaves
// `out` as it is and is fine when `may_be_missing`; any other file that
// cannot be read is "cannot read the settings file PATH: <system error>"
// in `why`.
bool settings_read(const std::string& path, bool may_be_missing, ClientSettings& out, std::string& why);

}  // namespace qvaetools

#endif  // QVAE_CLIENT_SETTINGS_H_
