// Fetching a daemon's metrics page over HTTP, as a scraper does, and reading
// series out of it, for the end-to-end tests of the metrics listener.
#ifndef QVAE_TESTS_SUPPORT_SCRAPE_H_
#define QVAE_TESTS_SUPPORT_SCRAPE_H_

#include <chrono>
#include <string>

namespace qvaetest {

// What an HTTP/1.0 GET of `target` on 127.0.0.1:port answers, the status
// line and headers included, up to the server's close; empty when nothing
// answers. Gives up once `timeout` passes without a byte.
std::string HttpGet(int port, const std::string& target,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The body of a successful scrape of /metrics; fails the running test on
// anything else.
std::string Scrape(int port);

// The value of the series `series` (name and labels as printed) in a
// scraped page; "absent" when it has no line.
std::string MetricValue(const std::string& page, const std::string& series);

// Whether `text` is well-formed UTF-8, as glibc's iconv decodes it.
bool IsUtf8(const std::string& text);

}  // namespace qvaetest

#endif  // QVAE_TESTS_SUPPORT_SCRAPE_H_
