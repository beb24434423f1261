// qvae-client's settings file: what each key takes, what is passed over,
// the reasons for a bad file, and a file that is missing.
#include "client/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace {

using qvaetools::ClientSettings;

// A key not in the text leaves its field empty. Key names ignore case. Blanks around the key and
// value, and a trailing CR, are dropped. Lines whose first non-blank is "#", lines without "=",
// and unknown keys are passed over. A repeated key keeps its last value.
TEST(SettingsTest, EachKeyTakesItsValueWhateverTheLayout) {
  struct Case {
    std::string what, text;
    std::optional<std::string> host, port;
    std::optional<int> timeout;
    std::vector<std::string> servers;
  } cases[] = {
      {"empty file", "", {}, {}, {}, {}},
      {"all four",
       "HOST=10.0.0.1\nPORT=7924\nTIMEOUT=20\nSERVERS=a:1,b:2\n",
       "10.0.0.1",
       "7924",
       20,
       {"a:1", "b:2"}},
      {"comments, blank lines, blanks and CR LF",
       "# the daemon\r\n\r\n   \n\t# indented comment\n  host \t=  mx.example.org \r\n port= 7924\t\n",
       "mx.example.org",
       "7924",
       {},
       {}},
      {"keys in any case", "Host=h\npOrT=1\ntimeout=5\nservers=[::1]:7923\n", "h", "1", 5, {"[::1]:7923"}},
      {"unknown keys and lines without = are passed over",
       "SYSLOGLEVEL=INFO\nHOSTNAME=x\njust words\nHOST=h\n=lonely\n",
       "h",
       {},
       {},
       {}},
      {"the last of a key given twice", "HOST=a\nHOST=b\nSERVERS=x:1\nSERVERS=y:2\n", "b", {}, {}, {"y:2"}},
      {"a value keeps inner blanks and further =", "HOST=a b=c\n", "a b=c", {}, {}, {}},
      {"a last line without its line end", "TIMEOUT=86400", {}, {}, 86400, {}},
      {"a commented-out key is no key", "#HOST=a\n # PORT=1\n", {}, {}, {}, {}},
      {"the port is taken as written", "PORT=smtp\n", {}, "smtp", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientSettings s;
    std::string why;
    // "f.conf" is only the name put into a reason; why must stay empty when parsing succeeds.
    ASSERT_TRUE(qvaetools::settings_parse(c.text, "f.conf", s, why)) << why;
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.timeout, c.timeout);
    // SERVERS is split at commas, so "a:1,b:2" gives two entries.
    EXPECT_EQ(s.servers.entries, c.servers);
    EXPECT_EQ(why, "");
  }
}

// The reason takes the form name:line: bad value for KEY: "value". The key keeps its written
// spelling, the value is trimmed ("a:70000", "20s" without its CR), and blank and comment lines
// count toward the line number. TIMEOUT must be a plain integer from 1 to 86400; SERVERS is
// refused when empty, when an entry repeats, or when an entry lacks a port or has one past 65535.
TEST(SettingsTest, ABadValueIsRefusedWithTheLineAndTheKeyAsWritten) {
  struct Case {
    std::string text, why;
  } cases[] = {
      {"HOST=\n", "f.conf:1: bad value for HOST: \"\""},
      {"# c\n\nport =  \n", "f.conf:3: bad value for port: \"\""},
      {"TIMEOUT=soon\n", "f.conf:1: bad value for TIMEOUT: \"soon\""},
      {"TIMEOUT=0\n", "f.conf:1: bad value for TIMEOUT: \"0\""},
      {"TIMEOUT=86401\n", "f.conf:1: bad value for TIMEOUT: \"86401\""},
      {"TIMEOUT=-5\n", "f.conf:1: bad value for TIMEOUT: \"-5\""},
      {"TIMEOUT=20s\r\n", "f.conf:1: bad value for TIMEOUT: \"20s\""},
      {"SERVERS=\n", "f.conf:1: bad value for SERVERS: \"\""},
      {"SERVERS=a:1,a:1\n", "f.conf:1: bad value for SERVERS: \"a:1,a:1\""},
      {"SERVERS=host\n", "f.conf:1: bad value for SERVERS: \"host\""},
      {"Servers = a:70000 \n", "f.conf:1: bad value for Servers: \"a:70000\""},
      // The first bad line is the one named.
      {"HOST=ok\nTIMEOUT=x\nPORT=\n", "f.conf:2: bad value for TIMEOUT: \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ClientSettings s;
    std::string why;
    EXPECT_FALSE(qvaetools::settings_parse(c.text, "f.conf", s, why));
    EXPECT_EQ(why, c.why);
  }
}

// A settings file on disk, in a directory of its own.
class SettingsFileTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp ends the test before its body runs if the temporary directory could not be
  // made.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string Write(const std::string& text) {
    const std::string path = dir_ / "client.conf";
    // Truncates, so a second Write replaces the first file at the same path.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  qvaetest::TempDir dir_;
};

TEST_F(SettingsFileTest, AFileIsReadAndItsNameIsInTheReason) {
  const std::string path = Write("HOST=h\nPORT=7924\nTIMEOUT=3\n");
  ClientSettings s;
  std::string why;
  // The second argument says whether a missing file is allowed; false here, yet the file is
  // present.
  ASSERT_TRUE(qvaetools::settings_read(path, false, s, why)) << why;
  EXPECT_EQ(s.host, "h");
  EXPECT_EQ(s.port, "7924");
  EXPECT_EQ(s.timeout, 3);

  Write("PORT=7924\nTIMEOUT=soon\n");
  // Allowing a missing file does not excuse a bad value in a file that is present.
  EXPECT_FALSE(qvaetools::settings_read(path, true, s, why));
  EXPECT_EQ(why, path + ":2: bad value for TIMEOUT: \"soon\"");
}

TEST_F(SettingsFileTest, OnlyTheDefaultFileMayBeMissing) {
  const std::string missing = dir_ / "missing.conf";
  ClientSettings s;
  s.host = "untouched";
  std::string why;
  // A missing default file gives success with s and why untouched.
  EXPECT_TRUE(qvaetools::settings_read(missing, true, s, why));
  EXPECT_EQ(s.host, "untouched");
  EXPECT_EQ(why, "");

  EXPECT_FALSE(qvaetools::settings_read(missing, false, s, why));
  // The reason ends with the system's text for the error.
  EXPECT_EQ(why, "cannot read the settings file " + missing + ": No such file or directory");
}

TEST_F(SettingsFileTest, AFileThatIsThereButCannotBeReadIsAnErrorEvenWhereOneMayBeMissing) {
  ClientSettings s;
  std::string why;
  // A directory opens but does not read.
  EXPECT_FALSE(qvaetools::settings_read(dir_.path(), true, s, why));
  // Only an absent file may be passed over; a directory at the path fails even though missing is
  // allowed.
  EXPECT_EQ(why, "cannot read the settings file " + dir_.path() + ": Is a directory");
  // A path through a file is no missing file.
  const std::string through = Write("HOST=h\n") + "/x";
  // A path that runs through a regular file fails with ENOTDIR and is not taken as a missing file.
  EXPECT_FALSE(qvaetools::settings_read(through, true, s, why));
  EXPECT_EQ(why, "cannot read the settings file " + through + ": Not a directory");
}

}  // namespace
