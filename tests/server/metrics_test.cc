// The metrics page as the text format writes it: label values escaped, the
// analysis-time histogram cumulative with its last bucket unbounded, the
// load and refresh timings per mailbox and the loader's state.
#include "server/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/collection.h"
#include "engine/settings.h"
#include "engine/slot.h"
#include "protocol/service_counts.h"
#include "tests/support/tempdir.h"

namespace {

// The lines of `page` that start with `prefix`, in page order.
std::vector<std::string> Lines(const std::string& page, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  }
  return out;
}

// Mailbox names reach the page as written, escaped as the text format
// requires: backslash, double quote and line end.
TEST(MetricsTest, LabelValuesAreEscaped) {
  const struct {
    std::string name;
    std::string printed;
  } cases[] = {
      {"plain", "plain"},
      {"with\"quote", R"(with\"quote)"},
      {"back\\slash", R"(back\\slash)"},
      {"line\nend", R"(line\nend)"},
      {"%22all%5C\\\"\n", R"(%22all%5C\\\"\n)"},
  };
  for (const auto& k : cases) {
    servicecounts_corrected(servicecounts_mailbox(k.name), 1);
    metrics_refresh_done(k.name, 0.5);
  }
  const std::string page = metrics_render();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.printed);
    EXPECT_EQ(
        Lines(page, "qvae_corrections_total{mailbox=\"" + k.printed + "\",verdict=\"spam\"} "),
        std::vector<std::string>{"qvae_corrections_total{mailbox=\"" + k.printed + "\",verdict=\"spam\"} 1"})
        << page;
    EXPECT_EQ(Lines(page, "qvae_refresh_duration_seconds{mailbox=\"" + k.printed + "\"} "),
              std::vector<std::string>{"qvae_refresh_duration_seconds{mailbox=\"" + k.printed + "\"} 0.5"});
  }
  // No raw line end inside a series: every line is a comment or a sample.
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(line.rfind("# ", 0) == 0 || line.rfind("qvae_", 0) == 0 || line.rfind("exposer_", 0) == 0)
        << line;
  }
}

// A label value is UTF-8 whatever the mailbox's directory is called: a name
// that is UTF-8 stays as it is, one that is not is shown as urlencode
// writes it, the form the daemon gives every directory it makes.
TEST(MetricsTest, LabelValuesAreUtf8) {
  const struct {
    std::string name;
    std::string printed;
  } cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},                                    // two bytes
      {"\xe2\x82\xac\xf0\x9f\x93\xab", "\xe2\x82\xac\xf0\x9f\x93\xab"},  // three and four
      {"caf\xe9", "caf%E9"},                                             // ISO-8859-1
      {"\x80lead", "%80lead"},                                           // a continuation byte first
      {"\xc0\xaf", "%C0%AF"},                                            // overlong "/"
      {"\xe0\x80\xaf", "%E0%80%AF"},                                     // overlong, three bytes
      {"\xed\xa0\x80", "%ED%A0%80"},                                     // a surrogate
      {"\xf4\x90\x80\x80", "%F4%90%80%80"},                              // past U+10FFFF
      {"cut\xe2\x82", "cut%E2%82"},                                      // cut short at the end
      {"50%\xff", "50%25%FF"},                                           // "%" encoded too
  };
  for (const auto& k : cases) metrics_load_done(k.name, 1.5);
  const std::string page = metrics_render();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.printed);
    EXPECT_EQ(Lines(page, "qvae_load_duration_seconds{mailbox=\"" + k.printed + "\"} "),
              std::vector<std::string>{"qvae_load_duration_seconds{mailbox=\"" + k.printed + "\"} 1.5"});
  }
}

// A mailbox is on the page from its load, both verdicts' counters at 0;
// given back (parked) it leaves the page with every series of its own, and
// it comes back, its counters where they were, when it is loaded again.
TEST(MetricsTest, LoadedMailboxesShownGivenBackOnesNot) {
  qvaetest::TempDir root;
  enginesettings engine;
  std::snprintf(engine.path, sizeof engine.path, "%s/", root.path().c_str());
  for (const char* folder : {"dora/good", "dora/spam", "caf\xe9/good", "caf\xe9/spam"})
    std::filesystem::create_directories(root / folder);
  std::ofstream(root / "dora/good/g1") << "lunch at noon\r\n";
  std::ofstream(root / "caf\xe9/spam/s1") << "cheap pills\r\n";
  mboxslot* dora = mboxslot_create(&engine);
  mboxslot* cafe = mboxslot_create(&engine);
  ASSERT_NE(dora, nullptr);
  ASSERT_NE(cafe, nullptr);
  mboxslot_load(dora, "dora", 0);
  mboxslot_load(cafe, "caf\xe9", 0);
  slot[1].store(dora);
  slot[2].store(cafe);
  metrics_load_done("dora", 0.25);

  const auto shown = [](const std::string& page, const std::string& label) {
    return Lines(page, "qvae_mails_analysed_total{mailbox=\"" + label + "\"");
  };
  std::string page = metrics_render();
  EXPECT_EQ(shown(page, "dora"),
            (std::vector<std::string>{"qvae_mails_analysed_total{mailbox=\"dora\",verdict=\"good\"} 0",
                                      "qvae_mails_analysed_total{mailbox=\"dora\",verdict=\"spam\"} 0"}));
  EXPECT_EQ(Lines(page, "qvae_corrections_total{mailbox=\"caf%E9\",verdict=\"spam\"} "),
            std::vector<std::string>{"qvae_corrections_total{mailbox=\"caf%E9\",verdict=\"spam\"} 0"});
  EXPECT_EQ(Lines(page, "qvae_mailbox_mails{mailbox=\"caf%E9\",verdict=\"spam\"} "),
            std::vector<std::string>{"qvae_mailbox_mails{mailbox=\"caf%E9\",verdict=\"spam\"} 1"});

  // Counted on the record itself: the analysis-time histogram is another
  // test's.
  servicecounts_mailbox("dora")->analysed[1].fetch_add(1);
  servicecounts_corrected(servicecounts_mailbox("dora"), 0);
  ASSERT_EQ(mboxslot_lock(dora), 1);
  ASSERT_TRUE(mboxslot_park(dora));
  page = metrics_render();
  EXPECT_EQ(page.find("mailbox=\"dora\""), std::string::npos) << page;
  EXPECT_EQ(shown(page, "caf%E9").size(), 2u);

  mboxslot_unpark(dora, 0);
  mboxslot_unlock(dora);
  page = metrics_render();
  EXPECT_EQ(shown(page, "dora"),
            (std::vector<std::string>{"qvae_mails_analysed_total{mailbox=\"dora\",verdict=\"good\"} 0",
                                      "qvae_mails_analysed_total{mailbox=\"dora\",verdict=\"spam\"} 1"}));
  EXPECT_EQ(Lines(page, "qvae_corrections_total{mailbox=\"dora\",verdict=\"good\"} "),
            std::vector<std::string>{"qvae_corrections_total{mailbox=\"dora\",verdict=\"good\"} 1"});
  EXPECT_EQ(Lines(page, "qvae_mailbox_mails{mailbox=\"dora\",verdict=\"good\"} "),
            std::vector<std::string>{"qvae_mailbox_mails{mailbox=\"dora\",verdict=\"good\"} 1"});
  EXPECT_EQ(Lines(page, "qvae_load_duration_seconds{mailbox=\"dora\"} "),
            std::vector<std::string>{"qvae_load_duration_seconds{mailbox=\"dora\"} 0.25"});
  slot[1].store(nullptr);
  slot[2].store(nullptr);
  mboxslot_destroy(&dora);
  mboxslot_destroy(&cafe);
}

// Each analysis lies in the first bucket whose bound it does not exceed
// (a time equal to a bound belongs to it); the buckets are cumulative, the
// last is "+Inf" and equals the count.
TEST(MetricsTest, AnalysisTimesFillCumulativeBuckets) {
  for (double seconds : {0.0, 0.001, 0.0011, 0.3, 0.3, 10.0, 42.0})
    servicecounts_analysed(nullptr, 0, seconds);
  const std::string page = metrics_render();
  EXPECT_EQ(Lines(page, "qvae_mail_analysis_seconds"),
            (std::vector<std::string>{
                "qvae_mail_analysis_seconds_count 7",
                "qvae_mail_analysis_seconds_sum 52.6021",
                "qvae_mail_analysis_seconds_bucket{le=\"0.001\"} 2",
                "qvae_mail_analysis_seconds_bucket{le=\"0.0025\"} 3",
                "qvae_mail_analysis_seconds_bucket{le=\"0.005\"} 3",
                "qvae_mail_analysis_seconds_bucket{le=\"0.01\"} 3",
                "qvae_mail_analysis_seconds_bucket{le=\"0.025\"} 3",
                "qvae_mail_analysis_seconds_bucket{le=\"0.05\"} 3",
                "qvae_mail_analysis_seconds_bucket{le=\"0.1\"} 3",
                "qvae_mail_analysis_seconds_bucket{le=\"0.25\"} 3",
                "qvae_mail_analysis_seconds_bucket{le=\"0.5\"} 5",
                "qvae_mail_analysis_seconds_bucket{le=\"1\"} 5",
                "qvae_mail_analysis_seconds_bucket{le=\"2.5\"} 5",
                "qvae_mail_analysis_seconds_bucket{le=\"10\"} 6",
                "qvae_mail_analysis_seconds_bucket{le=\"+Inf\"} 7",
            }))
      << page;
  EXPECT_NE(page.find("# TYPE qvae_mail_analysis_seconds histogram\n"), std::string::npos);
}

// A mailbox shows a load or a refresh only once it had one; the loader
// shows 0 until it reports its end, then 1 and how long it took.
TEST(MetricsTest, LoadRefreshAndLoaderTimings) {
  std::string page = metrics_render();
  EXPECT_EQ(Lines(page, "qvae_loader_finished "), std::vector<std::string>{"qvae_loader_finished 0"});
  EXPECT_TRUE(Lines(page, "qvae_loader_duration_seconds ").empty());
  EXPECT_TRUE(Lines(page, "qvae_load_duration_seconds{mailbox=\"timed\"}").empty());

  metrics_load_done("timed", 2.25);
  page = metrics_render();
  EXPECT_EQ(Lines(page, "qvae_load_duration_seconds{mailbox=\"timed\"}"),
            std::vector<std::string>{"qvae_load_duration_seconds{mailbox=\"timed\"} 2.25"});
  EXPECT_TRUE(Lines(page, "qvae_refresh_duration_seconds{mailbox=\"timed\"}").empty());
  const std::vector<std::string> ended = Lines(page, "qvae_load_last_timestamp_seconds{mailbox=\"timed\"} ");
  ASSERT_EQ(ended.size(), 1u);
  // A unix time of this century, printed whole, not in exponent form.
  const double when = std::atof(ended[0].substr(ended[0].rfind(' ') + 1).c_str());
  EXPECT_GT(when, 1.6e9);
  EXPECT_EQ(ended[0].find('e', ended[0].rfind(' ')), std::string::npos) << ended[0];

  metrics_refresh_done("timed", 0.125);
  metrics_refresh_done("timed", 0.75);
  metrics_loader_done(3.5);
  page = metrics_render();
  EXPECT_EQ(Lines(page, "qvae_refresh_duration_seconds{mailbox=\"timed\"}"),
            std::vector<std::string>{"qvae_refresh_duration_seconds{mailbox=\"timed\"} 0.75"});
  EXPECT_EQ(Lines(page, "qvae_load_duration_seconds{mailbox=\"timed\"}"),
            std::vector<std::string>{"qvae_load_duration_seconds{mailbox=\"timed\"} 2.25"});
  EXPECT_EQ(Lines(page, "qvae_refresh_last_timestamp_seconds{mailbox=\"timed\"}").size(), 1u);
  EXPECT_EQ(Lines(page, "qvae_loader_finished "), std::vector<std::string>{"qvae_loader_finished 1"});
  EXPECT_EQ(Lines(page, "qvae_loader_duration_seconds "),
            std::vector<std::string>{"qvae_loader_duration_seconds 3.5"});
}

// Every refusal reason is on the page, counted apart.
TEST(MetricsTest, RefusalsByReason) {
  for (int r = 0; r < REFUSAL_COUNT; ++r) {
    for (int n = 0; n <= r; ++n) servicecounts_refused(static_cast<refusalreason>(r));
  }
  servicecounts_timedout(true);
  const std::string page = metrics_render();
  for (int r = 0; r < REFUSAL_COUNT; ++r) {
    const std::string series = std::string("qvae_refusals_total{reason=\"") + kRefusalNames[r] + "\"} ";
    EXPECT_EQ(Lines(page, series), std::vector<std::string>{series + std::to_string(r + 1)});
  }
  EXPECT_EQ(Lines(page, "qvae_timeouts_total"),
            (std::vector<std::string>{"qvae_timeouts_total{phase=\"command\"} 0",
                                      "qvae_timeouts_total{phase=\"mail\"} 1"}));
}

// A port out of range is refused before anything listens.
TEST(MetricsTest, StartRefusesPortsOutOfRange) {
  char why[128];
  for (int port : {0, -1, 65536}) {
    EXPECT_FALSE(metrics_start("127.0.0.1", port, why, sizeof why)) << port;
    EXPECT_NE(std::string(why).find("out of range"), std::string::npos) << why;
  }
}

std::string ReadSource(const std::string& rel) {
  std::ifstream in(std::string(QVAE_SOURCE_DIR) + "/" + rel);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The dashboard and the alerting rules ask only for metrics the page has
// (a histogram by its _bucket, _sum and _count series), and the operator's guide
// names every alert.
TEST(MetricsTest, ContribFilesUseTheMetricsShown) {
  const std::string page = metrics_render();
  const std::string readme = ReadSource("docs/operations.md");
  for (const char* file : {"contrib/grafana/qvae-dashboard.json", "contrib/prometheus/qvae-alerts.yml"}) {
    SCOPED_TRACE(file);
    const std::string text = ReadSource(file);
    ASSERT_FALSE(text.empty());
    std::set<std::string> names;
    const std::regex metric(R"(qvae_[a-z_]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), metric); it != std::sregex_iterator();
         ++it) {
      names.insert(std::regex_replace(it->str(), std::regex("_(bucket|sum|count)$"), ""));
    }
    EXPECT_GE(names.size(), 3u);
    for (const std::string& name : names) {
      EXPECT_NE(page.find("# TYPE " + name + " "), std::string::npos) << name;
    }
    const std::regex alert(R"(- alert: (\w+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), alert); it != std::sregex_iterator();
         ++it) {
      EXPECT_NE(readme.find((*it)[1].str()), std::string::npos) << (*it)[1].str() << " is not in docs/operations.md";
    }
  }
}

// Scrapes while connections count, the timer refreshes a mailbox (its
// collections swapped under its datalock) and timings are reported: every
// page is whole, and the last one holds every count. ThreadSanitizer runs
// this one.
TEST(MetricsConcurrentTest, ScrapesWhileCountingAndRefreshing) {
  qvaetest::TempDir root;
  enginesettings engine;
  std::snprintf(engine.path, sizeof engine.path, "%s/", root.path().c_str());
  for (const char* folder : {"erin/good", "erin/spam"}) std::filesystem::create_directories(root / folder);
  std::ofstream(root / "erin/good/g1") << "lunch at noon\r\n";
  std::ofstream(root / "erin/spam/s1") << "cheap pills\r\n";
  std::ofstream(root / "erin/spam/s2") << "cheap offer\r\n";
  mboxslot* erin = mboxslot_create(&engine);
  ASSERT_NE(erin, nullptr);
  mboxslot_load(erin, "erin", 0);
  slot[0].store(erin);

  constexpr int kMails = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    mboxslot_lock(erin);
    // At least one refresh, however soon the counters are done.
    do {
      mboxslot_refresh(erin, 0);
      metrics_refresh_done("erin", 0.01);
    } while (!done.load());
    mboxslot_unlock(erin);
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      while (!done.load()) {
        const std::string page = metrics_render();
        EXPECT_NE(page.find("# TYPE qvae_resident_memory_bytes gauge"), std::string::npos);
        const auto mails = Lines(page, "qvae_mailbox_mails{mailbox=\"erin\",verdict=\"spam\"} ");
        // Left out while a refresh swaps its collections, else whole.
        if (!mails.empty()) {
          EXPECT_EQ(mails,
                    std::vector<std::string>{"qvae_mailbox_mails{mailbox=\"erin\",verdict=\"spam\"} 2"});
        }
        metrics_load_done("scraper" + std::to_string(t), 0.5);
      }
    });
  }
  std::vector<std::thread> counters;
  for (int t = 0; t < 2; ++t) {
    counters.emplace_back([&] {
      for (int i = 0; i < kMails; ++i) {
        mailboxcounts* m = servicecounts_mailbox("erin");
        servicecounts_held(m, true);
        servicecounts_analysed(m, i % 2, 0.002);
        servicecounts_held(m, false);
      }
    });
  }
  for (auto& c : counters) c.join();
  done.store(true);
  for (auto& th : threads) th.join();

  const std::string page = metrics_render();
  EXPECT_EQ(Lines(page, "qvae_mails_analysed_total{mailbox=\"erin\""),
            (std::vector<std::string>{
                "qvae_mails_analysed_total{mailbox=\"erin\",verdict=\"good\"} " + std::to_string(kMails),
                "qvae_mails_analysed_total{mailbox=\"erin\",verdict=\"spam\"} " + std::to_string(kMails)}));
  EXPECT_EQ(Lines(page, "qvae_mailbox_mails{mailbox=\"erin\""),
            (std::vector<std::string>{"qvae_mailbox_mails{mailbox=\"erin\",verdict=\"good\"} 1",
                                      "qvae_mailbox_mails{mailbox=\"erin\",verdict=\"spam\"} 2"}));
  EXPECT_EQ(Lines(page, "qvae_refresh_duration_seconds{mailbox=\"erin\"} "),
            std::vector<std::string>{"qvae_refresh_duration_seconds{mailbox=\"erin\"} 0.01"});
  EXPECT_EQ(Lines(page, "qvae_mailbox_held_seconds{mailbox=\"erin\"} "),
            std::vector<std::string>{"qvae_mailbox_held_seconds{mailbox=\"erin\"} 0"});
  slot[0].store(nullptr);
  mboxslot_destroy(&erin);
}

}  // namespace
