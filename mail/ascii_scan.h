// ASCII comparisons and trims the mail readers share: names of header
// fields, MIME types and HTML tags compare without case, byte for byte.
#ifndef QVAE_MAIL_ASCII_SCAN_H_
#define QVAE_MAIL_ASCII_SCAN_H_

#include <cstddef>
#include <string_view>

// Whether t[at..] begins with `what`, ASCII case ignored.
bool startsnocase(std::string_view t, std::size_t at, std::string_view what) noexcept;
// The first position from `from` where `what` begins, case ignored; npos.
std::size_t findnocase(std::string_view t, std::size_t from, std::string_view what) noexcept;
bool equalnocase(std::string_view a, std::string_view b) noexcept;
// v without blanks, CRs and LFs at either end.
std::string_view trimblanks(std::string_view v) noexcept;

#endif  // QVAE_MAIL_ASCII_SCAN_H_
