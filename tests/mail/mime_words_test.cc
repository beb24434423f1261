/*
 * Tests the mail reader from the outside: mails go through mimewords with chosen options, and each
 * test checks which words come out and which do not. Several tests run every mail twice, once as
 * the default direct reading and once with direct switched off, and require the same words in the
 * same order. Other tests check that directwords takes exactly the shapes it should, and that
 * wordcutter cuts random text as a character-by-character reference does. Small builders make the
 * nested, many-part and oversized mails that exercise the reader's bounds.
 */
#include "mail/mime_words.h"

#include <gtest/gtest.h>

#include "mail/direct_words.h"
#include "mail/word_cutter.h"

#include <glib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Exact, case-sensitive search, so each expectation must be spelled in the case the options
// produce.
bool has(const std::vector<std::string>& words, const std::string& w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Brackets each word so that compared strings differ when the boundaries or the order differ:
// {"ab","c"} gives "[ab][c]" but {"a","bc"} gives "[a][bc]".
std::string join(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += "[" + w + "]";
  return s;
}

// A multipart/mixed nested `depth` deep, a word at the bottom.
std::string nestedmultipart(int depth) {
  // head opens one level after another, and tail gains closing delimiters at its front so the
  // innermost level closes first. With depth 2, tail is "\n--b1--\n\n--b0--\n".
  std::string head, tail;
  for (int d = 0; d < depth; ++d) {
    // Each level gets its own boundary (b0, b1, ...), so an inner delimiter never closes an outer
    // part.
    const std::string b = "b" + std::to_string(d);
    head += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\n\n--" + b + "\n";
    tail = "\n--" + b + "--\n" + tail;
  }
  return "Subject: deep\n" + head + "Content-Type: text/plain\n\nbottomword\n" + tail;
}

// Messages forwarded inside messages, `depth` deep.
std::string nestedmessages(int depth) {
  // The innermost message carries level`depth` and the body word. Each loop turn wraps it in a
  // message/rfc822 whose Subject is one level lower, so the outermost message is level0.
  std::string m = "Subject: level" + std::to_string(depth) + "\n\nbottomword\n";
  for (int d = depth - 1; d >= 0; --d) {
    m = "Subject: level" + std::to_string(d) + "\nMIME-Version: 1.0\nContent-Type: message/rfc822\n\n" + m;
  }
  return m;
}

// what labels the case in SCOPED_TRACE. Every word in want must appear, and no word in notwant
// may.
struct Case {
  const char* what;
  std::string mail;
  std::vector<std::string> want;
  std::vector<std::string> notwant;
};

// Every expectation in this table assumes lowercase on and otherheaders off, set below the table.
TEST(MimeWordsTest, MailsGiveTheWordsTheirReadersSee) {
  // The broken and oversized cases only require that the reader still yields the listed words. The
  // 500-deep case expects the bare "Subject" token and no "subject:deep", which is the plain
  // tokenizer's reading.
  const Case cases[] = {
      {"base64 body",
       "Subject: Hi there\nContent-Type: text/plain; charset=utf-8\n"
       "Content-Transfer-Encoding: base64\n\nQ2hlYXAgd2F0Y2hlcyBmb3Igc2FsZQ==\n",
       {"subject:hi", "subject:there", "cheap", "watches", "for", "sale"},
       {"Q2hlYXAgd2F0Y2hlcyBmb3Igc2FsZQ", "q2hlyxagd2f0y2hlcybmb3igc2fszq"}},
      {"quoted-printable with a soft line break",
       "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
       "Unbeliev=\nable offer caf=C3=A9 =3D=3D\n",
       {"unbelievable", "offer", "café"},
       {"unbeliev", "able", "c3", "3d", "caf"}},
      {"multipart/alternative",
       "Subject: alt\nMIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=\"XX\"\n\n"
       "preamble\n--XX\nContent-Type: text/plain\n\nplainpart words\n--XX\n"
       "Content-Type: text/html\n\n<p>htmlpart <a href=\"https://www.Example.COM/path\">go</a></p>\n--XX--\n",
       {"subject:alt", "plainpart", "words", "htmlpart", "go", "url:www.example.com"},
       {"xx", "p", "href", "https", "content-type"}},
      {"nested message/rfc822",
       "Subject: outer\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"M\"\n\n--M\n"
       "Content-Type: text/plain\n\nsee attached\n--M\nContent-Type: message/rfc822\n\n"
       "Subject: inner\nFrom: Someone <a@b.example>\n\ninnerbody\n--M--\n",
       {"subject:outer", "subject:inner", "from:someone", "innerbody", "attached"},
       {}},
      {"ISO-8859-1",
       "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\nGr\xFC\xDF"
       "e aus K\xF6ln\n",
       {"grüße", "aus", "köln"},
       {"gr", "ln"}},
      {"windows-1252 quotes and euro sign",
       "Content-Type: text/plain; charset=windows-1252\n\n\x93quoted\x94 na\xEFve \x80"
       "100\n",
       {"quoted", "naïve", "100"},
       {"na", "ve"}},
      {"8-bit text without a declared charset reads as windows-1252 when it is no UTF-8",
       "Subject: x\n\nna\xEFve caf\xE9\n",
       {"naïve", "café"},
       {}},
      {"UTF-8",
       "Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?=\nContent-Type: text/plain; charset=UTF-8\n\n"
       "Привет мир, Ünïcödé\n",
       {"subject:привет", "привет", "мир", "ünïcödé"},
       {}},
      {"HTML with entities, links, scripts, styles and comments",
       "Content-Type: text/html; charset=us-ascii\n\n<html><head><style>.hidden{color:red}</style>"
       "<script>var secretvar=1;</script></head><body><p>Caf&eacute; &amp; cr&#232;me &#x263A; "
       "<a href='http://Spam.Example.com:8080/x?y=1'>Click here</a> <img src=http://img.example.net/a.gif>"
       "<!-- commentword --> Vi<b>ag</b>ra<br>next&nbsp;line</p></body></html>\n",
       {"café", "crème", "click", "here", "url:spam.example.com", "url:img.example.net", "viagra", "next",
        "line"},
       {"secretvar", "hidden", "commentword", "href", "html", "body", "eacute", "amp"}},
      {"an attachment gives its type and name only",
       "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"A\"\n\n--A\nContent-Type: text/plain\n\n"
       "bodyword\n--A\nContent-Type: image/gif; name=\"holiday-photo.gif\"\n"
       "Content-Disposition: attachment; filename=\"holiday-photo.gif\"\nContent-Transfer-Encoding: "
       "base64\n\n"
       "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7\n--A--\n",
       {"bodyword", "type:image/gif", "name:holiday-photo", "name:gif"},
       {"r0lgodlhaqabaiaaaaaaap", "R0lGODlhAQABAIAAAAAAAP"}},
      {"only the selected header fields count, with their name in front",
       "From ham@example.org Thu Aug 22 12:36:23 2002\nReceived: from relayhost by mx\n"
       "X-Random: noiseword\nSubject: Meeting Agenda\nX-Mailer: Mutt 1.4\n\nbody\n",
       {"subject:meeting", "subject:agenda", "x-mailer:mutt", "body"},
       {"relayhost", "noiseword", "meeting", "x-random:noiseword", "ham"}},
      {"broken: multipart without a boundary",
       "Subject: nob\nContent-Type: multipart/mixed\n\nlonely text here\n",
       {"subject:nob"},
       {}},
      {"broken: invalid base64",
       "Subject: badb64\nContent-Transfer-Encoding: base64\nContent-Type: text/plain\n\n!!!@@@ ### ***\n",
       {"subject:badb64"},
       {}},
      {"broken: a boundary that never comes",
       "Subject: open\nContent-Type: multipart/mixed; boundary=\"never\"\n\n--never\n"
       "Content-Type: text/plain\n\nstillread\n",
       {"subject:open", "stillread"},
       {}},
      {"endless nesting of parts: the plain words instead",
       nestedmultipart(500),
       {"Subject", "deep", "bottomword", "multipart"},
       {"subject:deep"}},
      {"deeply forwarded messages: read down to the depth limit",
       nestedmessages(60),
       {"subject:level0", "subject:level1"},
       {"bottomword", "subject:level60"}},
      {"no MIME at all",
       "Subject: plain\n\nJust some words, and more!\n",
       {"subject:plain", "just", "some", "words", "and", "more"},
       {"Just"}},
      {"empty mail", "", {}, {}},
  };
  // Case folded and the selected header fields alone: short expectations.
  mimewords_options o;
  // Expectations in the table are written in lower case, except where a case expects the plain
  // fallback's tokens.
  o.lowercase = true;
  // Fields that are not selected give no words at all here, so "x-random:noiseword" and
  // "relayhost" must be absent.
  o.otherheaders = false;
  // SCOPED_TRACE attaches the case's description to any failure inside this loop pass.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> words = mimewords(c.mail, o);
    // A failure prints the missing or unwanted word together with every word read, which makes a
    // changed boundary easy to spot.
    for (const std::string& w : c.want) EXPECT_TRUE(has(words, w)) << w << " in " << join(words);
    for (const std::string& w : c.notwant) EXPECT_FALSE(has(words, w)) << w << " in " << join(words);
    // This holds for every case, the broken ones included: no empty word, and none longer than 256
    // bytes.
    for (const std::string& w : words) {
      EXPECT_FALSE(w.empty());
      EXPECT_LE(w.size(), 256u);
    }
  }
}

// The first reading uses default options. The second changes case folding, length bounds, pairs,
// header fields and links together on the same mail.
TEST(MimeWordsTest, OptionsChangeCaseBoundsPairsHeadersAndLinks) {
  const std::string mail =
      "Subject: Big Sale\nContent-Type: text/html\n\n<p>Buy NOW a <a href=\"http://shop.example\">"
      "Supercalifragilisticexpialidocious</a></p>\n";
  // Only the options are set here; the defaults themselves live in mimewords_options, and the
  // expectations below rely on them.
  mimewords_options o;  // the defaults: case kept, 2 to 40 bytes, no pairs
  std::vector<std::string> w = mimewords(mail, o);
  EXPECT_TRUE(has(w, "Buy") && has(w, "NOW") && has(w, "url:shop.example")) << join(w);
  EXPECT_TRUE(has(w, "subject:Big") && has(w, "subject:Sale")) << join(w);
  // "a" is one byte long, below the default minimum of two.
  EXPECT_FALSE(has(w, "a")) << "shorter than two bytes";
  EXPECT_FALSE(has(w, "Buy NOW")) << "no pairs";
  // The word is 34 bytes, inside the default limit of 40.
  EXPECT_TRUE(has(w, "Supercalifragilisticexpialidocious"));

  o.lowercase = true;
  o.minlength = 1;
  o.maxlength = 10;
  o.pairs = true;
  o.headers = false;
  o.otherheaders = false;
  // With headers, otherheaders and links off, only words from the body text remain.
  o.links = false;
  w = mimewords(mail, o);
  EXPECT_TRUE(has(w, "buy") && has(w, "now") && has(w, "a")) << join(w);
  // A pair joins two neighbouring words with one space: "buy now", "now a".
  EXPECT_TRUE(has(w, "buy now") && has(w, "now a")) << join(w);
  // 34 bytes exceed the new maximum of 10, so the word is dropped whole and not cut short.
  EXPECT_FALSE(has(w, "supercalifragilisticexpialidocious")) << "longer than ten bytes";
  // headers=false drops the subject: words, and links=false drops the url: word.
  EXPECT_FALSE(has(w, "subject:big") || has(w, "url:shop.example")) << join(w);
}

// Pairs, skip pairs and evidence words are extra words added to the plain ones. All of them stay
// absent until their option is set.
TEST(MimeWordsTest, PairsAndEvidenceAreWordsOfTheirOwn) {
  const std::string mail =
      "Received: from mail.Relay.example.net ([192.0.2.17]) by mx.example.org;\n"
      "\tSat, 1 Jan 2000 00:00:00 +0000\n"
      "From: Joe <joe@News.Shop.example.co>\nReply-To: other@answer.example\n"
      "Message-ID: <123.456@host.sender.example>\nSubject: hi\n\n"
      "one two three see http://www.Clicks.example.com/x?y and 10.0.0.1\n";
  mimewords_options o;
  std::vector<std::string> w = mimewords(mail, o);
  // Each of these needs pairs, skippairs or evidence, all of which are off by default.
  for (const char* absent : {"one two", "one * three", "from-domain:news.shop.example.co",
                             "received-ip:192.0.2", "url-domain:example.com"}) {
    EXPECT_FALSE(has(w, absent)) << absent << " by default";
  }
  o.pairs = true;
  // A skip pair joins two words that have exactly one word between them, with " * " in place of
  // that word.
  o.skippairs = true;
  o.evidence = true;
  w = mimewords(mail, o);
  // "one two three see" gives the plain pairs "one two" and "two three", and the skip pairs "one *
  // three" and "two * see".
  for (const char* want : {"one two", "two three", "one * three", "two * see"}) {
    EXPECT_TRUE(has(w, want)) << want << " in " << join(w);
  }
  // one and see have two words between them, more than a skip pair spans.
  EXPECT_FALSE(has(w, "one * see")) << "two apart";
  for (const char* want :
       {"from-domain:news.shop.example.co", "from-domain:example.co", "reply-to-domain:answer.example",
        "message-id-domain:host.sender.example", "message-id-domain:sender.example", "received-ip:192.0.2",
        "received-domain:mail.relay.example.net", "received-domain:example.net",
        "received-domain:mx.example.org", "url-domain:example.com"}) {
    EXPECT_TRUE(has(w, want)) << want << " in " << join(w);
  }
  // A body's address is no sending host, and a word is not a domain.
  EXPECT_FALSE(has(w, "received-ip:10.0.0")) << join(w);
  // "Sat" in the Received date continuation has no dot, so it is not taken as a domain.
  EXPECT_FALSE(has(w, "received-domain:sat")) << join(w);

  // HTML links give their domain as well as their host.
  const std::string html =
      "Subject: x\nContent-Type: text/html\n\n<a href=\"https://a.b.Example.net/p\">go</a>\n";
  // o still has pairs, skippairs and evidence on, and lowercase off.
  w = mimewords(html, o);
  // The url: word keeps the link's case, since lowercase is off, while url-domain: is folded to
  // "example.net".
  EXPECT_TRUE(has(w, "url:a.b.Example.net") && has(w, "url-domain:example.net")) << join(w);
}

// Fields outside the selected set give their words under the single prefix "head:", whatever the
// field's name.
TEST(MimeWordsTest, OtherHeaderFieldsCountUnderOnePrefix) {
  const std::string mail = "Received: from relayhost by mx.example\nX-List: ilug\nSubject: Hello\n\nbody\n";
  mimewords_options o;
  const std::vector<std::string> w = mimewords(mail, o);
  // Received and X-List are not selected, so their words come under head:. "mx.example" splits at
  // the dot, which gives "head:mx".
  for (const char* want : {"head:relayhost", "head:mx", "head:ilug", "subject:Hello", "body"}) {
    EXPECT_TRUE(has(w, want)) << want << " in " << join(w);
  }
  // Subject is a selected field, so its word appears only as subject:Hello.
  EXPECT_FALSE(has(w, "head:Hello")) << "a selected field keeps its own prefix";
  o.otherheaders = false;
  // With otherheaders off, the unselected fields give nothing.
  EXPECT_FALSE(has(mimewords(mail, o), "head:relayhost"));
}

// The hook of the engine: words go to the sink with its context.
// A multipart of `parts` parts that declare no type of their own, each
// holding one word.
std::string headerlessparts(int parts) {
  // Each part is a delimiter followed at once by the empty line, so it has no header fields and no
  // Content-Type. Part k holds the single word "word"+k.
  std::string m = "Subject: many\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"x\"\n\n";
  for (int k = 0; k < parts; ++k) m += "--x\n\nword" + std::to_string(k) + "\n";
  return m + "--x--\n";
}

// The parser's bound counts what it would build: parts without a
// Content-Type count as parts. Up to the bound the mail is read as mail;
// beyond it, with the plain tokenizer (no "subject:" prefix).
TEST(MimeWordsTest, PartsWithoutTypeCountTowardsTheBound) {
  // Cases sit on both sides of kMimeMaxDelimiters, plus a far larger count, to show where the
  // reader stops treating the mail as mail.
  const struct {
    int parts;
    bool parsed;
  } cases[] = {
      {150, true}, {kMimeMaxDelimiters - 10, true}, {kMimeMaxDelimiters + 1, false}, {100000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts);
    const auto words = mimewords(headerlessparts(c.parts), mimewords_options{});
    // "subject:many" appears only when the mail is parsed. The fallback yields the bare token
    // "Subject" instead, so exactly one of the two is present.
    EXPECT_EQ(has(words, "subject:many"), c.parsed);
    EXPECT_EQ(has(words, "Subject"), !c.parsed);
    // The body word survives either reading.
    EXPECT_TRUE(has(words, "word0"));
  }
}

// Ampersands without a semicolon are text, however many there are; an
// entity behind them is still decoded.
TEST(MimeWordsTest, AmpersandRunsInHtmlAreText) {
  // 200000 ampersands with no semicolon must read as text, and the entities that follow them must
  // still be decoded.
  const std::string html = "Subject: h\nContent-Type: text/html\n\n<p>" + std::string(200000, '&') +
                           " caf&eacute; &amp&amp; tail&#x41;B</p>\n";
  const auto words = mimewords(html, mimewords_options{});
  // &eacute; decodes to é, written here as its UTF-8 bytes, and joins "caf" into one word.
  EXPECT_TRUE(has(words, "caf\xc3\xa9")) << join(words).substr(0, 200);
  // &#x41; decodes to the letter A, which keeps the word going, so "tail", A and "B" form
  // "tailAB".
  EXPECT_TRUE(has(words, "tailAB")) << join(words).substr(0, 200);
}

TEST(MimeWordsTest, TheSourceHandsEveryWordToTheSink) {
  const std::string mail = "Subject: one two\n\nthree\n";
  std::vector<std::string> got;
  // The lambda captures nothing, so it converts to the plain function pointer the sink parameter
  // takes. Each word is copied out through the context pointer.
  mimewords_source(
      nullptr, mail.data(), mail.size(),
      [](void* context, const char* word, std::size_t length) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(word, length);
      },
      &got);
  // Words arrive in mail order, header words before body words, and keep their case because
  // lowercase is off by default.
  EXPECT_EQ(got, (std::vector<std::string>{"subject:one", "subject:two", "three"}));
  // Without any MIME structure the words are those of the one text part.
  EXPECT_EQ(mimewords("X-Tag: Ab\n\ncd EF\n", mimewords_options{}),
            (std::vector<std::string>{"head:Ab", "cd", "EF"}));
}

// Mails read directly (the simplest form) must give exactly the parser's
// words; so must the mails of nearly that form that the direct reading has
// to leave to the parser.
TEST(MimeWordsTest, DirectReadingGivesTheParsersWords) {
  // The body mixes apostrophes, hyphens, '%', '$', ':' and a bare link, so cutting and link
  // handling must agree between the two readings.
  const std::string body = "Dear friend, it's 100% FREE-of-charge: $5 off\nsee www.example.com/x-y today\n";
  // The first group is in the simplest form, which the direct reading takes. The second group each
  // differ from that form in one way, so the direct reading must hand them to the parser.
  const std::string cases[] = {
      "Subject: Hello there\nFrom: Joe <joe@example.com>\n\n" + body,
      "Subject: Hello\r\nTo: a@b.example,\r\n\tc@d.example\r\n\r\n" + body,
      "From someone@example.com Sat Jan  1 00:00:00 2000\nSubject: mbox line first\n\n" + body,
      "Received: from a by b;\n     Sat, 1 Jan 2000\nX-Empty:\nSubject:NoBlank\n\n" + body,
      "Subject: typed\nMIME-Version: 1.0\nContent-Type: text/plain; charset=\"us-ascii\"; format=flowed\n"
      "Content-Transfer-Encoding: 7bit\nContent-Length: 80\n\n" +
          body,
      "Subject: typed\nContent-Type: TEXT/PLAIN;\n charset=ISO-8859-1\nContent-Transfer-Encoding: 8BIT\n\n" +
          body,
      "Subject: words split by folding\n across lines\nX-Other: ab\n\tcd\n\n" + body,
      "Subject: no body\n\n",
      "subject: lower-case field names\nREPLY-TO: x@y.example\n\n" + body,
      // Left to the parser: each differs from the simplest form in one way.
      "Subject: =?utf-8?q?caf=C3=A9?=\n\n" + body,
      "Subject: latin\n\ncaf\xe9 au lait\n",
      "Subject: nul\n\nbefore" + std::string(1, '\0') + "after\n",
      "Subject: qp\nContent-Transfer-Encoding: quoted-printable\n\nsoft=\nbreak\n",
      "Subject: html\nContent-Type: text/html\n\n<b>bold</b> &amp; text\n",
      "Subject: utf16\nContent-Type: text/plain; charset=utf-16\n\n" + body,
      "Subject: two types\nContent-Type: text/plain\nContent-Type: text/html\n\n<p>x</p>\n",
      "Subject: attached\nContent-Disposition: attachment; filename=notes.txt\n\n" + body,
      "Subject: comment\nContent-Type: text/plain (plain text); charset=us-ascii\n\n" + body,
      "Subject: multi\nContent-Type: multipart/mixed; boundary=zz\n\n--zz\n\ninner words\n--zz--\n",
      " Subject: starts folded\n\n" + body,
      "Subject: blank continuation\n \nX-A: b\n\n" + body,
      "Subject : space before the colon\n\n" + body,
      "No colon on this line\nSubject: x\n\n" + body,
      "Subject: headers only, no blank line\n",
      "Subject: lone\rcarriage return\n\n" + body,
      "\nbody without headers\n",
  };
  // Four option sets. pairs also switches skippairs and evidence, so the extra words are compared
  // as well.
  for (const bool lowercase : {false, true}) {
    for (const bool pairs : {false, true}) {
      mimewords_options direct;
      direct.lowercase = lowercase;
      direct.pairs = pairs;
      direct.skippairs = pairs;
      direct.evidence = pairs;
      // The copy makes direct the only option that differs between the two readings.
      mimewords_options parsed = direct;
      parsed.direct = false;
      for (const std::string& mail : cases) {
        EXPECT_EQ(join(mimewords(mail, direct)), join(mimewords(mail, parsed)))
            << "lowercase " << lowercase << " pairs " << pairs << " mail:\n"
            << mail;
      }
    }
  }
  mimewords_options o;
  o.otherheaders = false;
  mimewords_options p = o;
  p.direct = false;
  // The selected fields alone, then no header fields at all, must also give identical words from
  // both readings.
  EXPECT_EQ(join(mimewords(cases[0], o)), join(mimewords(cases[0], p)));
  o.headers = false;
  p.headers = false;
  EXPECT_EQ(join(mimewords(cases[0], o)), join(mimewords(cases[0], p)));
  // The internal hyphens are word characters, so "FREE-of-charge" stays one word.
  EXPECT_TRUE(has(mimewords(cases[0], o), "FREE-of-charge")) << join(mimewords(cases[0], o));

  // The bound on content types protects the parser; a mail read directly
  // needs none, so its text mentioning them keeps the mail-aware words.
  std::string mentions = "Subject: Many\n\n";
  // The loop runs kMimeMaxParts + 1 times, one line past the bound, but every line is body text.
  for (int k = 0; k <= kMimeMaxParts; ++k) mentions += "Content-Type: is a header field\n";
  // The mail is still read as mail, so the subject keeps its prefix and its case.
  EXPECT_TRUE(has(mimewords(mentions, mimewords_options{}), "subject:Many"));
}

// Every shape the direct reading takes, and its near misses that it must
// leave to the parser: whichever reading a mail gets, the words are the
// parser's.
struct DirectCase {
  // Each case lists whether directwords should take the mail and one word both readings should
  // yield.
  const char* what;
  std::string mail;
  // True when directwords should accept the mail, false when it must hand it to the parser.
  bool direct;       // taken by the direct reading
  // Checked only against the case-kept reading.
  std::string want;  // a word both readings give ("" for none asked)
};

// Discards every word. Only directwords's return value matters where it is used.
void nowords(void*, const char*, std::size_t) {}

TEST(MimeWordsTest, DirectReadingOfEncodedAndConvertedTextIsTheParsers) {
  // No blank line yet: each case adds more header lines or a "\n" to end the header.
  const std::string qp = "Subject: s\nContent-Transfer-Encoding: quoted-printable\n";
  const std::string b64 =
      "Subject: s\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n";
  // Padding split across GMime's read blocks of 4096 bytes: the body's
  // byte 4095 is the first '=', 4096 the second.
  std::string split = b64;
  // 1023 copies of "QUJD" fill body bytes 0 to 4091. Then "\n" is 4092, "QQ" is 4093 and 4094, and
  // "==" is 4095 and 4096, which straddles the 4096-byte block boundary.
  for (int k = 0; k < 1023; ++k) split += "QUJD";
  split += "\nQQ==\n";
  // alt has an unquoted boundary and mixed a quoted one, so both parameter forms are covered.
  const std::string alt = "Subject: s\nContent-Type: multipart/alternative; boundary=b\n\n";
  const std::string mixed = "Subject: s\nContent-Type: multipart/mixed; boundary=\"b\"\n\n";
  // Taken cases cover transfer encodings, charsets and simple multiparts. The near misses change
  // one detail, such as a stray '=', junk in base64, a second header field, or a broken delimiter.
  const DirectCase cases[] = {
      {"html",
       "Subject: s\nContent-Type: text/html; charset=us-ascii\n\n<p>Hello <b>bold</b> &amp; "
       "<a href=\"http://www.example.com/x\">link</a><script>hidden()</script></p>\n",
       true, "bold"},
      {"qp utf-8", qp + "Content-Type: text/plain; charset=utf-8\n\ncaf=C3=A9 soft=\nbreak =3D\n", true,
       "café"},
      {"qp crlf, lower-case hex",
       qp + "Content-Type: text/plain; charset=\"UTF-8\"\n\r\nna=c3=afve soft=\r\nbreak\r\n", true,
       "softbreak"},
      {"qp html windows-1252",
       qp + "Content-Type: text/html; charset=windows-1252\n\n<i>=93quoted=94</i> =8Aarka\n", true, "Šarka"},
      {"base64, two pads", b64 + "Q2hlYXAgd2F0Y2hlcyBmb3Igc2FsZQ==\n", true, "watches"},
      {"base64, one pad, broken lines", b64 + "Y2Fmw6kg\r\nYXUgbGFpdCE=\r\n", true, "café"},
      {"base64, no pad", b64 + "d29yZHMgaGVyZQ0K\n", true, "here"},
      {"latin1",
       "Subject: s\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\ncaf\xe9 "
       "na\xefve\n",
       true, "naïve"},
      {"latin9", "Subject: s\nContent-Type: text/plain; charset=ISO-8859-15\n\n\xbduvre \xa4uro\n", true,
       "œuvre"},
      {"windows-1252",
       "Subject: s\nContent-Type: text/plain; charset=windows-1252\n\n\x93quoted\x94 \x8a"
       "arka\n",
       true, "Šarka"},
      {"no charset, no UTF-8: windows-1252", "Subject: s\n\ncaf\xe9 \x9cuvre\n", true, "œuvre"},
      {"no charset, no windows-1252: ISO-8859-1", "Subject: s\n\ncaf\xe9 x\x81y\n", true, "café"},
      {"no charset, UTF-8", "Subject: s\n\ncaf\xc3\xa9 au lait\n", true, "café"},
      {"utf-8 declared",
       "Subject: s\nContent-Type: text/plain; charset=utf-8\n\n\xd0\xbc\xd0\xb8\xd1\x80 peace\n", true,
       "мир"},
      {"base64 html",
       "Subject: s\nContent-Type: text/html\nContent-Transfer-Encoding: base64\n\n"
       "PHA+SGVsbG8gPGI+Ym9sZDwvYj48L3A+\n",
       true, "bold"},
      // Near misses: GMime reads them its own way, or they are of another shape.
      {"qp soft line break at the end", qp + "\nend of text=\n", false, "end"},
      {"qp soft line break at the very end", qp + "\nend of text=", false, "end"},
      {"qp '=' before a blank", qp + "\nsoft= \nbreak\n", false, "soft"},
      {"qp '=' before no hex", qp + "\ncaf=4G word\n", false, "word"},
      {"qp NUL", qp + "\nbefore=00after\n", false, "before"},
      {"base64 with junk", b64 + "Q2hlYXAg*d2F0Y2hlcw==\n", false, ""},
      {"base64 not whole", b64 + "Q2hlYXAgd2F0Y2hlcw\n", false, ""},
      {"base64 text after the pad", b64 + "Q2g=Q2hl\n", false, ""},
      {"base64 pad split across blocks", split, false, ""},
      {"unknown charset", "Subject: s\nContent-Type: text/plain; charset=koi8-r\n\n\xcd\xc9\xd2 x\n", false,
       "мир"},
      {"utf-16", "Subject: s\nContent-Type: text/plain; charset=utf-16\n\nplain\n", false, ""},
      {"two charsets", "Subject: s\nContent-Type: text/plain; charset=utf-8; charset=iso-8859-1\n\ncaf\xe9\n",
       false, ""},
      {"us-ascii with 8 bits", "Subject: s\nContent-Type: text/plain; charset=us-ascii\n\ncaf\xe9 x\n", false,
       "caf"},
      {"utf-8 declared, invalid", "Subject: s\nContent-Type: text/plain; charset=utf-8\n\ncaf\xe9 x\n", false,
       "caf"},
      {"windows-1252 without a character",
       "Subject: s\nContent-Type: text/plain; charset=windows-1252\n\nx\x81y z\n", false, ""},
      {"text/enriched", "Subject: s\nContent-Type: text/enriched\n\n<bold>word</bold>\n", false, ""},
      {"uuencode", "Subject: s\nContent-Transfer-Encoding: x-uuencode\n\nbegin 644 x\n`\nend\n", false, ""},
      {"two encodings", qp + "Content-Transfer-Encoding: base64\n\nd29yZA==\n", false, ""},
      {"multipart/alternative",
       alt + "--b\nContent-Type: text/plain\n\nplain words\n--b\nContent-Type: text/html\n\n"
             "<p>html words</p>\n--b--\n",
       true, "html"},
      {"multipart/alternative, qp, crlf, preamble and epilogue",
       "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: "
       "multipart/alternative;\r\n\tboundary=\"=_x.y(1)\"\r\n\r\n"
       "This is a multi-part message.\r\n\r\n--=_x.y(1)\r\nContent-Type: text/plain; "
       "charset=\"iso-8859-1\"\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9 soft=\r\nbreak\r\n--=_x.y(1)\r\n"
       "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "PHA+SGVsbG8gPGI+Ym9sZDwvYj48L3A+\r\n--=_x.y(1)--\r\nepilogue words\r\n",
       true, "softbreak"},
      {"multipart/mixed of text parts, one without a header",
       mixed + "--b\n\nfirst part\n--b\nContent-Type: text/plain; charset=windows-1252\nContent-ID: <a@b>\n\n"
               "\x93second\x94 part\n--b--\n",
       true, "second"},
      {"a signature and other lines of dashes in a part",
       mixed + "--b\n\nbody text\n-- \nsigned name\n--other line\n--\n--b--\n", true, "signed"},
      {"shown inline",
       "Subject: s\nContent-Type: text/plain; charset=iso-8859-15\nContent-Disposition: inline\n\n"
       "\xbduvre\n",
       true, "œuvre"},
      {"a part shown inline with a file name",
       mixed + "--b\nContent-Disposition: INLINE ; filename=notes.txt\n\n"
               "noted words\n--b--\n",
       true, "noted"},
      {"an attachment without a file name", "Subject: s\nContent-Disposition: attachment\n\nattached words\n",
       false, "attached"},
      {"two dispositions",
       "Subject: s\nContent-Disposition: inline\nContent-Disposition: attachment; filename=a.txt\n\n"
       "words\n",
       false, ""},
      {"a boundary inside a part", mixed + "--b\n\none\n--bb\ntwo\n--b--\n", false, "two"},
      {"a delimiter with a blank behind it", mixed + "--b \n\none\n--b--\n", false, "one"},
      {"no closing delimiter", mixed + "--b\n\nunclosed words\n", false, "unclosed"},
      {"a delimiter after the close", mixed + "--b\n\none\n--b--\n--b\n\ntwo\n", false, "one"},
      {"nested multiparts", nestedmultipart(3), false, "bottomword"},
      {"a multipart inside",
       mixed + "--b\nContent-Type: multipart/alternative; boundary=c\n\n--c\n\ninner\n--c--\n--b--\n", false,
       "inner"},
      {"an attachment",
       mixed + "--b\n\nbody\n--b\nContent-Type: text/plain; name=a.txt\n"
               "Content-Disposition: attachment; filename=a.txt\n\nattached\n--b--\n",
       false, "body"},
      {"a part that is no text", mixed + "--b\n\nbody\n--b\nContent-Type: image/png\n\nxyz\n--b--\n", false,
       "body"},
      {"a part without its empty line", mixed + "--b\nContent-Type: text/plain\n--b--\n", false, ""},
      {"qp soft line break before the delimiter",
       mixed + "--b\nContent-Transfer-Encoding: quoted-printable\n\n"
               "end of part=\n--b--\n",
       false, "part"},
      {"multipart without a boundary", "Subject: s\nContent-Type: multipart/mixed\n\n--b\n\none\n--b--\n",
       false, ""},
      {"unknown multipart", "Subject: s\nContent-Type: multipart/related; boundary=b\n\n--b\n\none\n--b--\n",
       false, "one"},
  };
  for (const DirectCase& c : cases) {
    mimewords_options o;
    // Default options and a sink that drops words. directwords returns whether it took the mail.
    wordcutter cut(o, nowords, nullptr);
    EXPECT_EQ(directwords(c.mail, cut), c.direct) << c.what;
    // Two passes. The second also turns on evidence and pairs, so the extra words must match too.
    for (const bool lowercase : {false, true}) {
      mimewords_options direct;
      direct.lowercase = lowercase;
      direct.evidence = lowercase;
      direct.pairs = lowercase;
      mimewords_options parsed = direct;
      // The parsed copy differs only in direct.
      parsed.direct = false;
      const std::vector<std::string> words = mimewords(c.mail, direct);
      EXPECT_EQ(join(words), join(mimewords(c.mail, parsed))) << c.what << " lowercase " << lowercase;
      // want is spelled in its original case ("Šarka", "café"), so it is checked only when case is
      // kept.
      if (!c.want.empty() && !lowercase) {
        EXPECT_TRUE(has(words, c.want)) << c.what << ": " << join(words);
      }
    }
  }
}

// The cutter's words as its rules read, one character at a time: a word is
// a run of letters, digits and marks of any script, '$', '\'' and '-';
// every other character, and every byte that is not valid UTF-8, separates
// words; '-' and '\'' are trimmed from a word's ends.
std::vector<std::string> wordsbyrule(const std::string& t) {
  // A reference cutter that applies the rules one character at a time, with no length bounds. The
  // random test sets minlength to 1 so single-character words count.
  std::vector<std::string> out;
  std::string run;
  // Trims '-' and '\'' from both ends and keeps the run only if something is left. "-'ab-c'-"
  // becomes "ab-c", and "--" becomes nothing.
  auto finish = [&] {
    std::size_t a = 0;
    std::size_t b = run.size();
    while (a < b && (run[a] == '-' || run[a] == '\'')) ++a;
    while (b > a && (run[b - 1] == '-' || run[b - 1] == '\'')) --b;
    if (b > a) out.push_back(run.substr(a, b - a));
    run.clear();
  };
  for (std::size_t i = 0; i < t.size();) {
    // GLib returns (gunichar)-1 for an invalid sequence and -2 for one cut off at the end. Either
    // way the run ends and only one byte is skipped, so reading resyncs at the next byte.
    const gunichar c = g_utf8_get_char_validated(t.data() + i, static_cast<gssize>(t.size() - i));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      finish();
      ++i;
      continue;
    }
    // Length of the valid character just read, 1 to 4 bytes, so the run gets the exact original
    // bytes.
    const std::size_t len = static_cast<std::size_t>(g_utf8_next_char(t.data() + i) - (t.data() + i));
    // ASCII uses its own set of letters, digits, '$', '\'' and '-'. Any other character counts if
    // it is a Unicode letter, digit or mark, so U+2019 and the euro sign separate words.
    const bool word = c < 0x80 ? (g_ascii_isalnum(static_cast<char>(c)) || c == '$' || c == '\'' || c == '-')
                               : (g_unichar_isalnum(c) || g_unichar_ismark(c));
    if (word) {
      run.append(t, i, len);
    } else {
      finish();
    }
    i += len;
  }
  // Flushes a word that runs to the end of the text.
  finish();
  return out;
}

// Sink that appends each word to the vector passed as context.
void collect(void* context, const char* w, std::size_t n) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(w, n);
}

// Random texts built from the pieces below must be cut by wordcutter exactly as wordsbyrule cuts
// them.
TEST(WordCutterTest, TextIsCutAsTheRulesReadOneCharacterAtATime) {
  // Pieces the rules tell apart: ASCII word bytes and separators (the
  // letters' case neighbours '@', '[', '`', '{' among them), the trimmed
  // '-' and '\'', letters and a digit of other scripts, a combining mark,
  // characters that are no letters, and bytes that are not UTF-8 (a lone
  // continuation, a cut-off lead byte, 0xFF, an overlong form).
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           "q",
                                           "0",
                                           "9",
                                           "$",
                                           "-",
                                           "'",
                                           " ",
                                           "\t",
                                           "\n",
                                           ".",
                                           "@",
                                           "[",
                                           "`",
                                           "{",
                                           "/",
                                           ":",
                                           "\x7f",
                                           "\xc3\xa9",
                                           "\xd0\xb6",
                                           "\xe4\xb8\xad",
                                           "\xd9\xa3",
                                           "\xcc\x81",
                                           "\xe2\x80\x94",
                                           "\xe2\x80\x99",
                                           "\xe2\x82\xac",
                                           "\xc2\xa0",
                                           "\x80",
                                           "\xc3",
                                           "\xff",
                                           "\xc0\xaf"};
  // A fixed seed gives the same 3000 texts on every run, so a failure reported by its index
  // reproduces.
  std::mt19937 rng(20261213);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  // Between 0 and 90 pieces per text, so the empty text is covered.
  std::uniform_int_distribution<int> length(0, 90);
  std::uniform_int_distribution<int> runs(0, 3);
  mimewords_options o;
  o.minlength = 1;
  o.maxlength = 200;
  for (int k = 0; k < 3000; ++k) {
    std::string t;
    for (int n = length(rng); n > 0; --n) {
      // Long ASCII runs too, so that words and gaps cross the blocks.
      const std::string& p = pieces[pick(rng)];
      // One-byte pieces repeat 1, 7, 13 or 19 times, building long ASCII runs. Multi-byte pieces
      // appear once each time they are picked.
      for (int r = p.size() == 1 ? 1 + 6 * runs(rng) : 1; r > 0; --r) t += p;
    }
    std::vector<std::string> got;
    wordcutter cut(o, collect, &got);
    cut.text(t, "");
    // ASSERT stops at the first mismatch and prints the text's index and content.
    ASSERT_EQ(join(got), join(wordsbyrule(t))) << "text #" << k << ": " << t;
  }
}

}  // namespace
