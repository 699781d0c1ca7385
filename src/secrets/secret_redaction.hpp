#pragma once
// Credentials the process holds, kept in one place so that a service that
// quotes one back (in an error body, a validation message, a URL it hands
// over) never has it carried on: to a terminal, a log file, or another
// service.
//
// Only text that came from outside is scrubbed, once, where it comes in: a
// reply body, a service's error message, a URL a service named (a file URL,
// a presigned URL, a redirect's Location, the Convex deployment), a
// library's error text that quotes a request, as it becomes part of an
// error, a log field or an event. What the program builds from the user's
// data (names, configs, bodies, files, the URL of a request it makes from
// them) is never passed through here: a run named like a key keeps its name.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

// What stands where a credential stood.
inline constexpr std::string_view kRedacted = "<redacted>";

// Below this length a credential is matched only where it stands as a word
// of its own: a short key such as "k" occurs inside ordinary words by
// chance. From this length on it is matched wherever it occurs, glued to
// other text or not, since that is then the key itself leaking.
inline constexpr std::size_t kSecretMatchedInsideWords = 8;

// How many layers of encoding are undone: a credential percent-encoded or
// JSON-escaped up to this many times over (one inside the other, in any
// order and mix) is found. A fixed number, so that the time stays linear in
// the text whatever it holds ("%252525..." would add a layer per "25").
inline constexpr int kDecodedLayers = 3;

// The most of a reply body an error quotes; the rest is counted, not shown.
inline constexpr std::size_t kQuotedReplyBytes = 64 * 1024;

// Adds a credential of this process (an empty one is ignored), with its
// base64 forms (standard and URL-safe alphabets, padded or not, and, from
// kSecretMatchedInsideWords bytes on, the stretch of its base64 inside a
// longer encoded text at each of the three byte offsets), its bytes read as
// Latin-1 when it holds bytes beyond ASCII (a reply labelled Latin-1 that
// quotes it, once converted) and, when it holds a space, its form with "+"
// for each: every later redact_outside_text call removes it.
void remember_secret(std::string_view secret);

// `text` with each stretch that holds one of the given credentials (or one
// of their forms) replaced by "<redacted>". The text is read as it is and
// through up to kDecodedLayers layers of decoding, each undoing one level
// of percent-encoding (either case of hex digits) and of JSON string
// escapes (`\/`, `\"`, `\\`, `\n` and the like, `\uXXXX` in either case, a
// surrogate pair beyond the first plane) at once; a "+" stays a "+". A
// credential found in any reading takes out the bytes of the text it was
// read from; one found as a stretch of base64 takes out the whole run of
// base64 around it (its letters, then up to two "="). A run broken by
// separators (between two of its letters, any mix of Unicode's White_Space
// characters, the invisible format characters U+00AD, U+200B to U+200D,
// U+2060 and U+FEFF, "<br>", "</br>" and "<wbr>" tags in any case with or
// without attributes and a closing "/", each ending where HTML ends it, at
// the first ">" outside a quoted value, and HTML character references to
// these characters, numeric with any leading zeros or named, with or
// without their ";"; up to 1024 bytes of them over one credential's
// stretch, so that a tag whose quote does not close within them is none) is
// read as one where a credential's base64 is looked for: broken into lines
// (one line end each, blanks around it or not), the whole run goes with its
// separators;
// broken otherwise (groups of four letters, blank lines), the pieces that
// hold the credential go with the separators between them, and the words
// around stay. Words merely separated by blanks are never read as one: a
// credential as it is, or a short one, counts across a line end only.
// A credential that itself holds "%" or "\" is found as it is (in
// the text read as it is) and as it reads decoded. A credential shorter
// than kSecretMatchedInsideWords counts only where neither neighbour in the
// reading it was found in (read through an escape when one stands there) is
// an ASCII letter or digit, "_" or a non-ASCII character (so "acc" leaves
// "val_acc" whole). Time linear in the text's length, whatever the text
// and the credentials hold.
std::string redact_secrets_in(std::string_view text, std::span<const std::string> secrets);

// redact_secrets_in with every credential remembered so far: the one call
// for text from outside the process.
std::string redact_outside_text(std::string_view text);

// How an error quotes a reply body (or any long text from outside): at most
// `limit` bytes of it (cut between two UTF-8 characters), every remembered
// credential taken out, then " … (N more bytes)" when some were left out.
// The credentials are taken out before the cut, over a window that reaches
// past it by as far as the longest of them can stretch in its encoded
// forms; the cut then falls before any stretch that was taken out, so that
// no first part of a credential is ever shown. Only the window is read.
// `more` counts bytes beyond `text` that were left out already (a caller
// that holds a longer body and passes only its start).
std::string quoted_outside_text(std::string_view text, std::size_t limit = kQuotedReplyBytes, std::size_t more = 0);

// How many bytes past a cut quoted_outside_text must see: the widest a
// remembered credential can stretch in the text, in any of its forms, under
// kDecodedLayers layers of encoding.
std::size_t quoted_outside_text_reach();

}  // namespace velmora
