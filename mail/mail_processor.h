// mailproc: one mail as normalised text plus an index of its header lines,
// and the verdict marks (tagged subject, Message-ID, X-QuorvaneID,
// X-Quorvane) written into it and read back out of it.
//
// The text is the one truth.  Every edit is made on the text by position
// and the header list is then parsed again from it, so the list is only an
// index into the text: indices and header pointers taken before an edit are
// stale after it.
//
// After mailproc_loadmail every line of the text ends in exactly CR LF, has
// no trailing blank and no run of blanks (space, tab).  A header line is a
// line that starts with an ASCII letter or digit and holds "name: value"
// or only "name:" (an empty value, or one that starts on the next line),
// the name made of ASCII letters, digits and '-'; indented lines right
// after it continue it.  Header lines after the first empty line are
// recorded too, with `inbody` 1 (the headers of a forwarded or quoted
// mail), but continue nothing.  At most MAILPROC_MAXHEADERS headers are
// recorded; further header lines stay in the text unindexed.  The index's
// limit bounds only what it holds: the end of the header section and the
// fields the edits and the marks' read-back look for are found in the text
// however many fields come before them, so that the marks always go right
// after the last field of the header section and are read back from there.
//
// Ownership: a mailproc owns its text buffer and its header records; a
// header owns its three buffers.  create/destroy pairs as in the rest of the
// code base; mailproc_ptr owns a processor at a call site.
//
// Threads: no lock.  A processor belongs to the connection thread that
// created it, for the analysis of one mail.
//
// Errors: results only (1/0, -1 not found, nullptr when memory runs out);
// the one diagnostic line is "Did not insert!\n" on standard error when a
// new header cannot be inserted.  Nothing throws.
#ifndef QVAE_MAIL_MAIL_PROCESSOR_H_
#define QVAE_MAIL_MAIL_PROCESSOR_H_

#include <cstdio>
#include <memory>

#include "lib/buffer.h"

// How many header records a processor keeps.
inline constexpr int MAILPROC_MAXHEADERS = 128;
// Size of the caller's arrays for the Message-ID and QVID texts of
// mailproc_getmidqvidqvp; longer texts are cut to MAILPROC_TAGTEXT - 1 bytes.
inline constexpr int MAILPROC_TAGTEXT = 256;

// One header line with its continuation lines.  Positions are offsets into
// the processor's text.
struct header {
  bffr* name;      // field name as written, without the colon
  int linestart;   // offset of the header line's first byte (-1)
  int namelen;     // length of the name (0)
  bffr* value;     // raw value: after ": " (or ":") up to and including the line end
                   // of the last continuation line, indents kept
  bffr* unfolded;  // value without CR and LF, blank runs cut to their first
                   // byte, no blank in front
  int valstart;    // offset of the raw value: linestart + namelen + 2, + 1 for "name:" (-1)
  int vallen;      // length of the raw value, line ends included (0)
  int inbody;      // 1 when the line lies after the first empty line
};

struct mailproc {
  bffr* mail;                            // the whole text, owned
  header* headers[MAILPROC_MAXHEADERS];  // recorded headers in text order;
                                         // NULL from nheaders on
  int nheaders;                          // 0 .. MAILPROC_MAXHEADERS
  int nfields;                           // fields of the header section in the text, recorded or not
  int sectionend;                        // offset right after the header section's last field,
                                         // its continuation lines included; -1 without a field
  float threshold;                       // spam when probability > threshold;
                                         // 0 after creation, set by the owner
};

// ---- Header records -----------------------------------------------------------

// New record with three empty buffers of capacity 64 or more, positions -1,
// lengths and inbody 0.  nullptr when memory runs out (nothing leaks).
header* header_create() noexcept;
// Empties the three buffers; linestart, namelen, valstart, vallen, inbody
// become -1, 0, -1, 0, 0.
void header_clear(header* h) noexcept;
// name -> h->name, value -> h->value (not unfolded: see header_unfold).
void header_strcpy(header* h, const char* name, const char* value) noexcept;
// Rebuilds h->unfolded from h->value: CR and LF dropped, a blank dropped
// when the byte written before it is a blank.
void header_unfold(header* h) noexcept;
// Frees the record and its buffers (or keeps them for the thread's next
// header_create); *p becomes nullptr.  Tolerates nullptr.
void header_destroy(header** p) noexcept;

// ---- Mail processor -------------------------------------------------------------

// New empty processor (text buffer of capacity 4 or more, no headers,
// threshold 0); nullptr when memory runs out.  A thread keeps the storage
// of the processors and records it destroyed, within bounds, for those it
// makes next.
mailproc* mailproc_create() noexcept;
// Replaces the text by the normalised lines of src and parses the headers.
// Lines of src end at LF, CR LF or a lone CR; each is cut at its first NUL,
// blank runs are cut to their first byte, a trailing blank dropped, CR LF
// appended.  A text whose last byte is a lone LF gains one empty line at
// its end.  An empty src gives "X-Filler: Null Message\r\n".  src's cursor
// is reset.  1; 0 when memory ran out (the text is then incomplete).
int mailproc_loadmail(mailproc* mp, bffr* src) noexcept;
// Writes every byte of the text to f (opened and closed by the caller).
// 1 when all were written.
int mailproc_savemail(mailproc* mp, FILE* f) noexcept;
// dst := the text (bffr_copy).
void mailproc_copytobuffer(mailproc* mp, bffr* dst) noexcept;
// Parses the header list again from the text.  Index of the last recorded
// header; -1 when there is none or a record cannot be allocated (the
// headers recorded so far stay).
int mailproc_rebuildheaders(mailproc* mp) noexcept;

// Index of the first recorded header named `name` (ASCII case ignored) whose
// inbody equals `inbody`; its unfolded value is copied into out.  -1 and out
// empty when there is none.  out holds the whole value and its NUL (values
// have no length limit); it may be nullptr, and the caller then reads
// mp->headers[index]->unfolded itself.
int mailproc_getheader(mailproc* mp, int inbody, const char* name, char* out) noexcept;
// As mailproc_getheader, searching from index after + 1.
int mailproc_getheaderfollowing(mailproc* mp, int inbody, const char* name, int after, char* out) noexcept;
// For 0 <= index < nheaders copies the raw value (line ends included) into
// out (room for all of it and a NUL; nullptr skips the copy).  Returns index;
// out is untouched otherwise.
int mailproc_getfolded(mailproc* mp, int index, char* out) noexcept;

// The unfolded value of the first header-section field named `name`,
// recorded or past the index, copied into out (its content replaced).  The
// field's place among the header section's fields; -1, out emptied, when
// there is none.
int mailproc_getsectionfield(mailproc* mp, const char* name, bffr* out) noexcept;

// The three edits below look for and count the fields of the header
// section in the text, past the index's last record too: an index they
// return or take is a field's place in the header section, which for the
// recorded fields is their record's index.

// Replaces the value of the first header-section header (inbody 0) named
// `name` by one line "value CR LF" (continuation lines go with the old
// value).  Its index; -1 with nothing changed when there is none or memory
// runs out.
int mailproc_setheader(mailproc* mp, const char* name, const char* value) noexcept;
// Removes the first header-section header named `name` with its
// continuation lines.  Its index, or -1.
int mailproc_deleteheader(mailproc* mp, const char* name) noexcept;
// Adds "name: value CR LF" right after the last field of the header
// section (mp->sectionend).  When the header section holds no field, the
// line and an empty line go in front of the text, which becomes body.
// Returns one more than the index of the field it follows (1 when there is
// none); -1 and "Did not insert!\n" on standard error when memory runs out.
int mailproc_insertheader(mailproc* mp, const char* name, const char* value) noexcept;
// Opens a gap of n NUL bytes at offset pos (0 <= pos <= length; pos ==
// length appends).  1; 0 when pos or n is out of range or memory ran out
// (a partial gap stays, as with bffr_insrt).  The header list is not
// rebuilt.
int mailproc_insert(mailproc* mp, int pos, int n) noexcept;
// Removes n bytes at offset pos (fewer when the text ends first); nothing
// when pos is outside the text.  The header list is not rebuilt.
void mailproc_delete(mailproc* mp, int pos, int n) noexcept;
// Empties the text and destroys every header record.
void mailproc_clearmail(mailproc* mp) noexcept;
// Frees the processor, its text and its records; *p becomes nullptr.
// Tolerates nullptr.
void mailproc_destroy(mailproc** p) noexcept;

// ---- Verdict marks ----------------------------------------------------------------

// Marks an analysed mail.  probability > mp->threshold (spam): the subject
// becomes "SPAM: " + its unfolded value, cut to 255 bytes, on one line
// ("SPAM: <No Subject>" when that value is empty: a mail keeps one Subject),
// or "Subject: SPAM: <No Subject>" is added.  Always: Message-ID is set to
// "<identifier>" (replaced or added), then "X-QuorvaneID: <identifier>" and
// "X-Quorvane: <SPAM|GOOD %.8f>" are added at the end of the header section.
// Marks already present are not looked for.
void mailproc_addtagandheaders(mailproc* mp, const char* identifier, float probability) noexcept;
// Undoes the marks in the header section: a subject whose unfolded value
// begins with "SPAM: " (case as written) loses those six bytes (and stands
// on one line); the first X-QuorvaneID and the first X-Quorvane are
// removed.  The Message-ID stays.
void mailproc_removetagandheaders(mailproc* mp) noexcept;
// Reads the marks back from the header section's own fields (recorded or
// past the index), never from a body: the first Message-ID, X-QuorvaneID
// and X-Quorvane each give the text between the first '<' and the next '>'
// of their unfolded value, trimmed.  mid and qvid (MAILPROC_TAGTEXT bytes
// each) are set to "" and *qvp, *isspam to 0 first; any output may be
// nullptr.  *isspam is 1 when the verdict text begins with "SPAM", *qvp the
// number after its first five bytes.  1 when an X-QuorvaneID field was
// found (even without brackets), else 0.
int mailproc_getmidqvidqvp(mailproc* mp, char* mid, char* qvid, float* qvp, int* isspam) noexcept;

// Owns one processor at a call site.
struct mailproc_deleter {
  void operator()(mailproc* p) const noexcept { mailproc_destroy(&p); }
};
using mailproc_ptr = std::unique_ptr<mailproc, mailproc_deleter>;

#endif  // QVAE_MAIL_MAIL_PROCESSOR_H_
