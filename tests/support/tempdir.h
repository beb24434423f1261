// A fresh temporary directory for one test, removed with everything in it
// when the test is done: the one scratch-directory fixture of the unit and
// end-to-end tests.
#ifndef QVAE_TESTS_SUPPORT_TEMPDIR_H_
#define QVAE_TESTS_SUPPORT_TEMPDIR_H_

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qvaetest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvae-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when no directory could be made (a test asserts it is not).
  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace qvaetest

#endif  // QVAE_TESTS_SUPPORT_TEMPDIR_H_
