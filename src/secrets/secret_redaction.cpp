#include "secrets/secret_redaction.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "basics/base64.hpp"
#include "basics/text.hpp"

namespace velmora {

namespace {

// ---- Decoding --------------------------------------------------------------

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of `digits` hex digits at `at`, if they are all there.
bool hex_at(std::string_view text, std::size_t at, std::size_t digits, std::uint32_t& value) {
    if (at + digits > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int d = hex_digit(text[at + i]);
        if (d < 0) return false;
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
}

// The byte a JSON escape of one letter stands for ("\n" for a line feed).
bool json_short_escape(char e, char& decoded) {
    switch (e) {
        case '"': decoded = '"'; return true;
        case '\\': decoded = '\\'; return true;
        case '/': decoded = '/'; return true;
        case 'b': decoded = '\b'; return true;
        case 'f': decoded = '\f'; return true;
        case 'n': decoded = '\n'; return true;
        case 'r': decoded = '\r'; return true;
        case 't': decoded = '\t'; return true;
        default: return false;
    }
}

// The scalar of a "\uXXXX" escape at `at` (two of them for a surrogate
// pair), and the bytes it takes. A lone surrogate is no escape.
bool json_unicode_escape(std::string_view text, std::size_t at, char32_t& cp, std::size_t& used) {
    std::uint32_t unit = 0;
    if (at + 1 >= text.size() || text[at] != '\\' || text[at + 1] != 'u' || !hex_at(text, at + 2, 4, unit))
        return false;
    used = 6;
    if (unit >= 0xdc00 && unit <= 0xdfff) return false;
    if (unit >= 0xd800 && unit <= 0xdbff) {
        std::uint32_t low = 0;
        if (at + 7 >= text.size() || text[at + 6] != '\\' || text[at + 7] != 'u' || !hex_at(text, at + 8, 4, low) ||
            low < 0xdc00 || low > 0xdfff)
            return false;
        unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
        used = 12;
    }
    cp = static_cast<char32_t>(unit);
    return true;
}

// The escape that starts at `p` (a percent-encoded byte, a JSON escape of
// one letter, a "\u" escape or a surrogate pair of them): the bytes it
// stands for appended to `out`, and its length; 0 (nothing appended) where
// none starts.
std::size_t decode_escape_at(std::string_view text, std::size_t p, std::string& out) {
    const char c = text[p];
    if (c == '%') {
        std::uint32_t byte = 0;
        if (!hex_at(text, p + 1, 2, byte)) return 0;
        out += static_cast<char>(byte);
        return 3;
    }
    if (c != '\\' || p + 1 >= text.size()) return 0;
    char decoded = 0;
    if (json_short_escape(text[p + 1], decoded)) {
        out += decoded;
        return 2;
    }
    char32_t cp = 0;
    std::size_t used = 0;
    if (!json_unicode_escape(text, p, cp, used)) return 0;
    append_utf8(out, cp);
    return used;
}

// One layer undone, read left to right: each escape gives the bytes it
// stands for, every other byte stays. The bytes of one escape (a unit) stand
// together; a unit of the input is at most 12 bytes and gives at most 4.
// For each byte of `out`, `origin` receives the offset in the original
// text where the unit it was read from starts (through `in_origin`, the
// input's own map, when the input is itself a decoded reading), then one
// more entry: the original's length. False when nothing was decoded.
template <class Offset>
bool decode_layer(std::string_view in, const std::vector<Offset>* in_origin, std::string& out,
                  std::vector<Offset>* origin) {
    out.clear();
    out.reserve(in.size());
    if (origin != nullptr) {
        origin->clear();
        origin->reserve(in.size() + 1);
    }
    bool changed = false;
    for (std::size_t p = 0; p < in.size();) {
        const char c = in[p];
        std::size_t used = 0;
        if (c == '%' || c == '\\') used = decode_escape_at(in, p, out);
        if (used == 0) {
            out += c;
            used = 1;
        } else {
            changed = true;
        }
        if (origin != nullptr)
            origin->resize(out.size(), in_origin != nullptr ? (*in_origin)[p] : static_cast<Offset>(p));
        p += used;
    }
    if (origin != nullptr)
        origin->push_back(in_origin != nullptr ? in_origin->back() : static_cast<Offset>(in.size()));
    return changed;
}

// ---- The forms of a credential ----------------------------------------------

// One text a credential is looked for as.
struct Form {
    std::string text;
    // Counts only where it stands as a word of its own.
    bool whole_word = false;
    // A stretch of base64: what is taken out is the whole run of base64
    // around it, since the characters at its edges carry bits of the
    // credential too.
    bool base64_run = false;
};

void add_form(std::vector<Form>& forms, std::string text, bool whole_word, bool base64_run = false) {
    if (text.empty()) return;
    for (Form& f : forms) {
        if (f.text != text) continue;
        f.whole_word = f.whole_word && whole_word;
        f.base64_run = f.base64_run || base64_run;
        return;
    }
    forms.push_back({std::move(text), whole_word, base64_run});
}

// The characters of `encoded` (the base64 of `skip` bytes, 0 to 2, then a
// credential of `length` bytes) that depend on the credential's bytes
// alone: wherever the credential stands in a longer text, its base64 holds
// one of these three stretches, whatever the bytes around it.
std::string base64_stable_stretch(std::string_view encoded, std::size_t skip, std::size_t length) {
    const std::size_t first = (8 * skip + 5) / 6;
    const std::size_t end = 8 * (skip + length) / 6;
    return first < end ? std::string(encoded.substr(first, end - first)) : std::string();
}

// The credential's bytes each read as one Latin-1 character, in UTF-8: what
// a reply labelled Latin-1 that quotes a credential beyond ASCII reads as
// once converted.
std::string latin1_reading(std::string_view secret) {
    std::string out;
    out.reserve(2 * secret.size());
    for (const unsigned char c : secret) append_utf8(out, c);
    return out;
}

// The texts a credential is looked for as: itself; with "+" for each space
// (as a form encodes it); its base64 forms (a service that quotes a header
// or a token may hand back either), alone and, for a credential of
// kSecretMatchedInsideWords bytes or more, as the stretch its base64 holds
// at each of the three byte offsets inside a longer text ("Bearer KEY"
// encoded); its bytes read as Latin-1, when it holds bytes beyond ASCII;
// and, when it reads as escapes itself, as it reads decoded (one layer
// undoes a JSON string's escapes and the credential's own "%41" at once),
// unless that is shorter than kSecretMatchedInsideWords. The forms of a
// credential shorter than that count only as words of their own, so it has
// no stretch: one inside a longer base64 text never stands alone.
void add_forms_of(std::vector<Form>& forms, std::string_view secret) {
    if (secret.empty()) return;
    const bool short_key = secret.size() < kSecretMatchedInsideWords;
    add_form(forms, std::string(secret), short_key);
    if (secret.find(' ') != std::string_view::npos) {
        std::string plus(secret);
        std::replace(plus.begin(), plus.end(), ' ', '+');
        add_form(forms, std::move(plus), short_key);
    }
    for (const Base64Alphabet alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
        for (const Base64Padding padding : {Base64Padding::Padded, Base64Padding::Bare})
            add_form(forms, base64_encode(secret, alphabet, padding), short_key, !short_key);
    }
    if (!short_key) {
        for (std::size_t skip = 0; skip < 3; ++skip) {
            const std::string shifted = std::string(skip, '\0') + std::string(secret);
            for (const Base64Alphabet alphabet : {Base64Alphabet::UrlSafe, Base64Alphabet::Standard}) {
                const std::string encoded = base64_encode(shifted, alphabet, Base64Padding::Padded);
                add_form(forms, base64_stable_stretch(encoded, skip, secret.size()), false, true);
            }
        }
    }
    if (std::any_of(secret.begin(), secret.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        add_form(forms, latin1_reading(secret), short_key);
    std::string reading(secret);
    for (int layer = 0; layer < kDecodedLayers; ++layer) {
        std::string next;
        if (!decode_layer<std::size_t>(reading, nullptr, next, nullptr)) break;
        // Shorter, it would be too plain a text to take out wherever it is.
        if (next.size() < kSecretMatchedInsideWords) break;
        add_form(forms, next, short_key);
        reading = std::move(next);
    }
}

// ---- One search for every form ----------------------------------------------

// An Aho-Corasick automaton over bytes, every transition filled in: one step
// per byte of a reading, whatever the forms hold. Its columns are the bytes
// the forms hold, and one for every other byte.
class Matcher {
public:
    explicit Matcher(const std::vector<Form>& forms);

    bool empty() const { return longest_ == 0; }
    // The longest form.
    std::size_t longest() const { return longest_; }
    std::uint32_t step(std::uint32_t state, char byte) const {
        return next_[static_cast<std::size_t>(state) * classes_ + class_of_[static_cast<unsigned char>(byte)]];
    }
    // The longest form that counts anywhere and ends where `state` is
    // reached, or 0.
    std::uint32_t longest_anywhere(std::uint32_t state) const { return anywhere_[state]; }
    // Whether that form is a stretch of base64 (Form::base64_run).
    bool anywhere_is_base64(std::uint32_t state) const { return anywhere_base64_[state] != 0; }
    // The lengths of the forms that count only as words and end there.
    const std::uint32_t* words_begin(std::uint32_t state) const { return word_lengths_.data() + word_at_[state]; }
    const std::uint32_t* words_end(std::uint32_t state) const { return word_lengths_.data() + word_at_[state + 1]; }

private:
    // Bytes that no form holds share class 0; each other byte has its own.
    std::array<std::uint16_t, 256> class_of_{};
    std::size_t classes_ = 1;
    std::vector<std::uint32_t> next_;
    std::vector<std::uint32_t> anywhere_;
    std::vector<std::uint8_t> anywhere_base64_;
    std::vector<std::uint32_t> word_at_;
    std::vector<std::uint32_t> word_lengths_;
    std::size_t longest_ = 0;
};

Matcher::Matcher(const std::vector<Form>& forms) {
    std::size_t most_states = 1;
    for (const Form& f : forms) {
        most_states += f.text.size();
        for (const char c : f.text) {
            std::uint16_t& k = class_of_[static_cast<unsigned char>(c)];
            if (k == 0) k = static_cast<std::uint16_t>(classes_++);
        }
    }
    const std::size_t width = classes_;
    // The trie: state 0 is the root, and no form leads back to it, so a 0
    // entry is a missing child until the links below fill it in.
    next_.reserve(most_states * width);
    next_.assign(width, 0);
    std::vector<std::uint32_t> own_anywhere(1, 0);
    std::vector<std::uint8_t> own_base64(1, 0);
    std::vector<std::vector<std::uint32_t>> own_words(1);
    for (const Form& f : forms) {
        if (f.text.empty()) continue;
        longest_ = std::max(longest_, f.text.size());
        std::uint32_t s = 0;
        for (const char c : f.text) {
            const std::size_t at = static_cast<std::size_t>(s) * width + class_of_[static_cast<unsigned char>(c)];
            if (next_[at] == 0) {
                const auto made = static_cast<std::uint32_t>(own_anywhere.size());
                next_[at] = made;
                next_.resize(next_.size() + width, 0);
                own_anywhere.push_back(0);
                own_base64.push_back(0);
                own_words.emplace_back();
            }
            s = next_[at];
        }
        const auto len = static_cast<std::uint32_t>(f.text.size());
        // One form per text: the state it ends in is its own.
        if (f.whole_word) {
            own_words[s].push_back(len);
        } else {
            own_anywhere[s] = len;
            own_base64[s] = f.base64_run ? 1 : 0;
        }
    }
    const std::size_t states = own_anywhere.size();
    // Breadth first, so that a state's failure link (a shorter suffix) is
    // complete before the state itself.
    std::vector<std::uint32_t> fail(states, 0);
    std::vector<std::uint32_t> order;
    order.reserve(states);
    for (std::size_t c = 0; c < width; ++c)
        if (next_[c] != 0) order.push_back(next_[c]);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::uint32_t s = order[i];
        for (std::size_t c = 0; c < width; ++c) {
            std::uint32_t& to = next_[static_cast<std::size_t>(s) * width + c];
            const std::uint32_t by_link = next_[static_cast<std::size_t>(fail[s]) * width + c];
            if (to == 0) {
                to = by_link;
            } else {
                fail[to] = by_link;
                order.push_back(to);
            }
        }
    }
    anywhere_ = own_anywhere;
    anywhere_base64_ = own_base64;
    std::vector<std::vector<std::uint32_t>> words = own_words;
    for (const std::uint32_t s : order) {
        if (anywhere_[fail[s]] > anywhere_[s]) {
            anywhere_[s] = anywhere_[fail[s]];
            anywhere_base64_[s] = anywhere_base64_[fail[s]];
        }
        words[s].insert(words[s].end(), words[fail[s]].begin(), words[fail[s]].end());
    }
    word_at_.assign(states + 1, 0);
    for (std::size_t s = 0; s < states; ++s) {
        std::sort(words[s].begin(), words[s].end(), std::greater<>());
        words[s].erase(std::unique(words[s].begin(), words[s].end()), words[s].end());
        word_at_[s] = static_cast<std::uint32_t>(word_lengths_.size());
        word_lengths_.insert(word_lengths_.end(), words[s].begin(), words[s].end());
    }
    word_at_[states] = static_cast<std::uint32_t>(word_lengths_.size());
}

// Every credential to look for, compiled once.
struct SecretSet {
    std::vector<std::string> raw;
    Matcher matcher;
    // How far a match can stretch in the original text (see reach_of).
    std::size_t reach = 0;
};

// The most bytes of separators (white space, invisible format characters,
// "<br>" and "<wbr>" tags, character references to these) that one
// credential's base64 may be split by, all its splits together. Bounded, so
// that a credential's stretch in the text stays bounded too (reach_of),
// and wide enough for any one split a page or a mail puts between two
// letters: a tag with its attributes, a run of references, leading zeros.
constexpr std::size_t kSplitBytes = 1024;

// The widest stretch of the original that a match of `length` bytes in the
// deepest reading can come from. A unit of one layer is at most 6 bytes for
// each byte it gives ("\u0041") and at most 12 in all (a surrogate pair):
// `length` bytes of a reading come from at most 6 * length + 12 bytes of the
// layer under it (a unit cut at either end counted whole). A match in a
// reading with its base64 pieces joined spans at most kSplitBytes of
// separators besides its own bytes.
std::size_t reach_of(std::size_t length) {
    std::size_t reach = length + kSplitBytes;
    for (int layer = 0; layer < kDecodedLayers; ++layer) reach = 6 * reach + 12;
    return reach;
}

std::shared_ptr<const SecretSet> compile(std::vector<std::string> secrets) {
    std::vector<Form> forms;
    for (const std::string& s : secrets) add_forms_of(forms, s);
    Matcher matcher(forms);
    const std::size_t reach = matcher.empty() ? 0 : reach_of(matcher.longest());
    return std::make_shared<const SecretSet>(SecretSet{std::move(secrets), std::move(matcher), reach});
}

// ---- Where the credentials stand -------------------------------------------

// A letter or digit, "_" (a metric named "val_acc" is one word), or a byte
// of a character beyond ASCII.
bool word_byte(unsigned char b) {
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' || b >= 0x80;
}

bool word_scalar(char32_t cp) { return cp >= 0x80 || word_byte(static_cast<unsigned char>(cp)); }

// Whether the character that ends just before `at` belongs to a word, read
// through an escape when one ends there.
bool word_before(std::string_view text, std::size_t at) {
    if (at == 0) return false;
    std::uint32_t byte = 0;
    if (at >= 3 && text[at - 3] == '%' && hex_at(text, at - 2, 2, byte))
        return word_byte(static_cast<unsigned char>(byte));
    char32_t cp = 0;
    std::size_t used = 0;
    if (at >= 6 && json_unicode_escape(text, at - 6, cp, used) && used == 6) return word_scalar(cp);
    if (at >= 12 && json_unicode_escape(text, at - 12, cp, used) && used == 12) return word_scalar(cp);
    char decoded = 0;
    if (at >= 2 && text[at - 2] == '\\' && json_short_escape(text[at - 1], decoded)) return false;
    return word_byte(static_cast<unsigned char>(text[at - 1]));
}

// Whether the character that starts at `at` belongs to a word, read through
// an escape when one starts there.
bool word_after(std::string_view text, std::size_t at) {
    if (at >= text.size()) return false;
    std::uint32_t byte = 0;
    if (text[at] == '%' && hex_at(text, at + 1, 2, byte)) return word_byte(static_cast<unsigned char>(byte));
    char32_t cp = 0;
    std::size_t used = 0;
    if (json_unicode_escape(text, at, cp, used)) return word_scalar(cp);
    char decoded = 0;
    if (text[at] == '\\' && at + 1 < text.size() && json_short_escape(text[at + 1], decoded)) return false;
    return word_byte(static_cast<unsigned char>(text[at]));
}

// A stretch of the original text to take out.
struct Span {
    std::size_t begin;
    std::size_t end;
};

// Spans of one reading, kept sorted and apart: a new one (which ends no
// earlier than any before it) swallows those it overlaps. Spans that only
// touch stay apart ("<redacted><redacted>" for a key twice in a row).
void add_span(std::vector<Span>& spans, std::size_t begin, std::size_t end) {
    while (!spans.empty() && begin < spans.back().end) {
        begin = std::min(begin, spans.back().begin);
        end = std::max(end, spans.back().end);
        spans.pop_back();
    }
    spans.push_back({begin, end});
}

// What a reading with its base64 pieces joined left out before a byte.
enum Glue : std::uint8_t {
    kNoGlue = 0,
    // One line end, with blanks around it or not: a run of base64 broken into
    // lines, which goes whole.
    kLineGlue = 1,
    // Anything else: blanks alone (groups of four letters), a blank line.
    // A credential found across it takes out the pieces that hold it, and the
    // words beyond stay.
    kGapGlue = 2,
};

// What a reading with its base64 pieces joined left out: for each byte (and
// one entry past the end), the kind of glue before it and how many bytes of
// separators were left out before it in all; and for each byte with glue
// before it, in order, where in the original the separators left out there
// start, which is where a stretch that ends before them ends.
template <class Offset>
struct Joins {
    std::vector<std::uint8_t> glue;
    std::vector<Offset> split_bytes;
    std::vector<std::pair<std::size_t, Offset>> from;

    Offset glue_start(std::size_t at) const {
        const auto before = [](const std::pair<std::size_t, Offset>& e, std::size_t k) { return e.first < k; };
        return std::lower_bound(from.begin(), from.end(), at, before)->second;
    }
    // The bytes of separators left out between the bytes `first` and `last`.
    std::size_t split_between(std::size_t first, std::size_t last) const {
        return static_cast<std::size_t>(split_bytes[last] - split_bytes[first]);
    }
};

// A scalar that splits base64 where it stands between two of its letters:
// Unicode's White_Space characters, and the format characters that show
// nothing (soft hyphen, zero-width space, joiners, word joiner, byte order
// mark).
bool splitting_scalar(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0: case 0xad:
        case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x2060: case 0x3000: case 0xfeff:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200d;
    }
}

// The HTML5 names of the splitting scalars. "nbsp" and "shy" also stand
// without their ";", as browsers read them.
struct NamedReference {
    std::string_view name;
    char32_t cp;
};
constexpr NamedReference kNamedReferences[] = {
    {"Tab;", 0x09},
    {"NewLine;", 0x0a},
    {"nbsp;", 0xa0},
    {"NonBreakingSpace;", 0xa0},
    {"shy;", 0xad},
    {"ensp;", 0x2002},
    {"emsp;", 0x2003},
    {"emsp13;", 0x2004},
    {"emsp14;", 0x2005},
    {"numsp;", 0x2007},
    {"puncsp;", 0x2008},
    {"thinsp;", 0x2009},
    {"ThinSpace;", 0x2009},
    {"hairsp;", 0x200a},
    {"VeryThinSpace;", 0x200a},
    {"ZeroWidthSpace;", 0x200b},
    {"NegativeVeryThinSpace;", 0x200b},
    {"NegativeThinSpace;", 0x200b},
    {"NegativeMediumSpace;", 0x200b},
    {"NegativeThickSpace;", 0x200b},
    {"zwnj;", 0x200c},
    {"zwj;", 0x200d},
    {"MediumSpace;", 0x205f},
    {"ThickSpace;", 0x205f},
    {"NoBreak;", 0x2060},
    {"nbsp", 0xa0},
    {"shy", 0xad},
};

bool ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One separator: its length (0 where none starts), whether it is a line
// end, whether it is a "\r" or "\n" (which belongs to a line end just
// before it), and whether a "\r" or "\n" after it belongs to it (a "\r",
// a "<br>" tag).
struct Separator {
    std::size_t length = 0;
    bool line_end = false;
    bool cr_or_lf = false;
    bool takes_cr_or_lf = false;
};

Separator separator_of(std::size_t length, char32_t cp) {
    const bool cr_or_lf = cp == '\r' || cp == '\n';
    return {length, cr_or_lf || cp == 0x85 || cp == 0x2028 || cp == 0x2029, cr_or_lf, cp == '\r'};
}

// Where the name of a "<br>", "</br>" (which HTML reads as "<br>") or
// "<wbr>" tag at `at`, in any case, ends, read no further than `end`: at a
// blank, "/" or ">" ("<brx>" is another tag); 0 where none starts. A "<br>"
// is a line end.
struct BreakTagName {
    std::size_t end = 0;
    bool line_end = false;
};

BreakTagName break_tag_name(std::string_view in, std::size_t at, std::size_t end) {
    std::size_t q = at + 1;
    const bool closing = q < end && in[q] == '/';
    if (closing) ++q;
    const bool wbr = !closing && q < end && ascii_lower(in[q]) == 'w';
    if (wbr) ++q;
    if (q + 2 >= end || ascii_lower(in[q]) != 'b' || ascii_lower(in[q + 1]) != 'r') return {};
    q += 2;
    if (in[q] != '>' && in[q] != '/' && !ascii_blank(in[q])) return {};
    return {q, !wbr};
}

// HTML's reading of a tag's attributes, as far as it decides where the tag
// ends: at the first ">" outside a quoted value, "<" or not. A value is
// quoted only when its quote follows a name, "=" and blanks or none (a "="
// where a name should start starts the name; a quote inside a name or an
// unquoted value is a character of it), and it runs to the same quote. After
// a "/" or a quoted value HTML reads on as before a name.
enum TagState : std::uint8_t {
    kBeforeName,
    kInName,
    kAfterName,
    kBeforeValue,
    kDoubleQuoted,
    kSingleQuoted,
    kUnquoted,
    kTagStates,
    // Not a state: the ">" that ends the tag.
    kTagClosed = kTagStates,
};

std::uint8_t tag_step(std::uint8_t state, char c) {
    const bool blank = ascii_blank(c);
    switch (state) {
        case kDoubleQuoted: return c == '"' ? kBeforeName : kDoubleQuoted;
        case kSingleQuoted: return c == '\'' ? kBeforeName : kSingleQuoted;
        case kUnquoted: return c == '>' ? kTagClosed : blank ? kBeforeName : kUnquoted;
        case kBeforeValue:
            if (c == '>') return kTagClosed;
            if (blank) return kBeforeValue;
            return c == '"' ? kDoubleQuoted : c == '\'' ? kSingleQuoted : kUnquoted;
        case kBeforeName: return c == '>' ? kTagClosed : blank || c == '/' ? kBeforeName : kInName;
        default:  // in a name or after one
            if (c == '>') return kTagClosed;
            if (c == '/') return kBeforeName;
            if (c == '=') return kBeforeValue;
            return blank ? kAfterName : kInName;
    }
}

// Where each break tag of a reading that holds more than its name ends,
// found in one pass from the end of the reading back over the bytes such
// tags reach, keeping for each state where a tag read on from that byte in
// that state would end. Read from each tag's start instead, tags that stand
// inside one another's reach (a quote opened in one holds the next) would
// have the same bytes read again for each.
class BreakTags {
public:
    explicit BreakTags(std::string_view in);
    // Whether no break tag holds more than its name.
    bool empty() const { return closes_.empty(); }
    // The ">" that ends the tag whose name ends at `name_end`; npos when
    // none does within kSplitBytes of it.
    std::size_t close_of(std::size_t name_end) const {
        const auto before = [](const std::pair<std::size_t, std::size_t>& e, std::size_t k) { return e.first < k; };
        const auto it = std::lower_bound(closes_.begin(), closes_.end(), name_end, before);
        return it != closes_.end() && it->first == name_end ? it->second : std::string_view::npos;
    }

private:
    std::vector<std::pair<std::size_t, std::size_t>> closes_;
};

BreakTags::BreakTags(std::string_view in) {
    constexpr std::size_t none = std::string_view::npos;
    for (std::size_t at = in.find('<'); at != none; at = in.find('<', at + 1)) {
        const BreakTagName name = break_tag_name(in, at, in.size());
        if (name.end != 0 && in[name.end] != '>') closes_.emplace_back(name.end, none);
    }
    // Where a tag read from `p` on ends, in each state.
    std::array<std::size_t, kTagStates> close{};
    close.fill(none);
    std::size_t p = in.size();
    for (auto tag = closes_.rbegin(); tag != closes_.rend(); ++tag) {
        const std::size_t from = tag->first + 1;
        // A ">" this far on or further ends a tag too long for a separator,
        // this one's or any before it.
        const std::size_t reach = std::min(in.size(), from + kSplitBytes);
        if (p > reach) {
            close.fill(none);
            p = reach;
        }
        while (p > from) {
            --p;
            std::array<std::size_t, kTagStates> here{};
            for (std::uint8_t state = 0; state < kTagStates; ++state) {
                const std::uint8_t next = tag_step(state, in[p]);
                here[state] = next == kTagClosed ? p : close[next];
            }
            close = here;
        }
        // After the name's blank or "/", HTML reads on as before a name.
        tag->second = close[kBeforeName];
    }
}

// A break tag at `at`, with or without a closing "/", and with or without
// attributes when `tags` are given (else blanks and "/" alone), read no
// further than `end`.
Separator break_tag_at(std::string_view in, std::size_t at, std::size_t end, const BreakTags* tags) {
    const BreakTagName name = break_tag_name(in, at, end);
    if (name.end == 0) return {};
    std::size_t close = name.end;
    if (tags != nullptr && in[name.end] != '>') close = tags->close_of(name.end);
    if (tags == nullptr) close = in.substr(0, end).find_first_not_of(" \t\n\f\r/", name.end);
    if (close >= end || in[close] != '>') return {};
    return {close + 1 - at, name.line_end, false, name.line_end};
}

// An HTML character reference at `at` to a splitting scalar: numeric
// ("&#160;", "&#x000A0", either case of "x" and of the hex digits, any
// leading zeros, the ";" or not) or named ("&nbsp;"), read no further than
// `end`.
Separator reference_at(std::string_view in, std::size_t at, std::size_t end) {
    std::size_t q = at + 1;
    char32_t cp = 0;
    if (q < end && in[q] == '#') {
        ++q;
        const bool hex = q < end && (in[q] == 'x' || in[q] == 'X');
        if (hex) ++q;
        const std::size_t digits = q;
        std::uint32_t value = 0;
        for (; q < end; ++q) {
            int d = hex ? hex_digit(in[q]) : (in[q] >= '0' && in[q] <= '9' ? in[q] - '0' : -1);
            if (d < 0) break;
            // Past any scalar, the value stays past it.
            value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);
        }
        if (q == digits) return {};
        if (q < end && in[q] == ';') ++q;
        cp = value;
    } else {
        const std::string_view rest = in.substr(q, end - q);
        const auto named = std::find_if(std::begin(kNamedReferences), std::end(kNamedReferences),
                                        [&](const NamedReference& r) { return rest.starts_with(r.name); });
        if (named == std::end(kNamedReferences)) return {};
        q += named->name.size();
        cp = named->cp;
    }
    if (!splitting_scalar(cp)) return {};
    return separator_of(q - at, cp);
}

// The separator that starts at `at`, read no further than `end`; a break
// tag with attributes only when `tags` are given.
Separator separator_at(std::string_view in, std::size_t at, std::size_t end, const BreakTags* tags) {
    const char c = in[at];
    if (c == '<') return break_tag_at(in, at, end, tags);
    if (c == '&') return reference_at(in, at, end);
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
        if (!splitting_scalar(b)) return {};
        return separator_of(1, b);
    }
    // A splitting scalar beyond ASCII is 2 or 3 bytes of UTF-8.
    const std::size_t length = (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : 0;
    if (length == 0 || end - at < length) return {};
    char32_t cp = b & (length == 2 ? 0x1f : 0x0f);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(in[at + k]);
        if ((next & 0xc0) != 0x80) return {};
        cp = (cp << 6) | (next & 0x3f);
    }
    if (!splitting_scalar(cp) || cp < (length == 2 ? 0x80u : 0x800u)) return {};
    return separator_of(length, cp);
}

// A run of separators: where it ends, the line ends among them ("\r\n",
// "\r\r\n", "<br>\n" and "&#13;&#10;" each one), and whether it stays
// within kSplitBytes (else it ends where the reading stopped).
struct SeparatorRun {
    std::size_t end = 0;
    std::size_t breaks = 0;
    bool within_bound = true;
};

SeparatorRun separators_from(std::string_view in, std::size_t at, const BreakTags* tags) {
    SeparatorRun run;
    const std::size_t end = std::min(in.size(), at + kSplitBytes + 1);
    // Whether the separator before ended with a "\r" or a "<br>", which a
    // line end that follows still belongs to.
    bool in_line_end = false;
    std::size_t q = at;
    while (q < end) {
        const Separator sep = separator_at(in, q, end, tags);
        if (sep.length == 0) break;
        if (sep.line_end && !(sep.cr_or_lf && in_line_end)) ++run.breaks;
        in_line_end = sep.takes_cr_or_lf;
        q += sep.length;
    }
    run.end = q;
    run.within_bound = q - at <= kSplitBytes;
    return run;
}

// The run of base64 around a match [first, last) of a base64 form: its
// letters on both sides, then up to two "=" of padding. In a reading with
// its pieces joined (`glue`), the run crosses line ends and stops at any
// other gap. A run is scanned once: `known` holds the last run found, and a
// match inside it reuses it, so that the time stays linear however many
// matches one run holds.
Span base64_run_around(std::string_view reading, std::size_t first, std::size_t last, Span& known,
                       const std::vector<std::uint8_t>* glue) {
    const bool in_known = known.begin < known.end && first >= known.begin && first < known.end;
    if (in_known && last <= known.end) return known;
    // Whether the run goes on from the byte at `k` to the one before it.
    auto joined = [&](std::size_t k) { return glue == nullptr || (*glue)[k] != kGapGlue; };
    std::size_t begin = first;
    if (in_known) {
        begin = known.begin;
    } else {
        while (begin > 0 && base64_letter(reading[begin - 1]) && joined(begin)) --begin;
    }
    std::size_t end = last;
    if (reading[last - 1] != '=') {
        while (end < reading.size() && base64_letter(reading[end]) && joined(end)) ++end;
        for (int pad = 0; pad < 2 && end < reading.size() && reading[end] == '='; ++pad) ++end;
    }
    known = {begin, end};
    return known;
}

// Adds to `spans` the stretches of the original that the matches in one
// reading come from. `origin` is the reading's map (none for the original
// itself); `glue`, for a reading with its base64 pieces joined, what was
// left out before each byte: across a gap only a stretch of base64 counts,
// so that words merely separated by blanks are never read as one.
template <class Offset>
void find_in_reading(std::string_view reading, const std::vector<Offset>* origin, const Matcher& m,
                     std::vector<Span>& spans, const Joins<Offset>* joins = nullptr) {
    const std::vector<std::uint8_t>* glue = joins != nullptr ? &joins->glue : nullptr;
    std::uint32_t state = 0;
    Span run{0, 0};
    // The last byte with a gap before it: a match that starts before it
    // crosses the gap.
    std::size_t last_gap = 0;
    // Whether a match of `length` bytes ending at `j` spans more separators
    // than one credential is looked for across.
    auto split_too_far = [&](std::size_t j, std::size_t length) {
        return joins != nullptr && joins->split_between(j + 1 - length, j) > kSplitBytes;
    };
    for (std::size_t j = 0; j < reading.size(); ++j) {
        state = m.step(state, reading[j]);
        if (glue != nullptr && (*glue)[j] == kGapGlue) last_gap = j;
        std::size_t length = m.longest_anywhere(state);
        bool base64 = length != 0 && m.anywhere_is_base64(state);
        if (length != 0 && ((!base64 && last_gap > j + 1 - length) || split_too_far(j, length))) length = 0;
        for (const std::uint32_t* w = m.words_begin(state); w != m.words_end(state); ++w) {
            // Longest first: a shorter word form is inside any longer match.
            if (*w <= length) break;
            const std::size_t b = j + 1 - *w;
            if (last_gap > b || split_too_far(j, *w)) continue;
            const bool gap_before = glue != nullptr && (*glue)[b] == kGapGlue;
            const bool gap_after = glue != nullptr && (*glue)[j + 1] == kGapGlue;
            if ((gap_before || !word_before(reading, b)) && (gap_after || !word_after(reading, j + 1))) {
                length = *w;
                base64 = false;
                break;
            }
        }
        if (length == 0) continue;
        Span found{j + 1 - length, j + 1};
        if (base64) found = base64_run_around(reading, found.begin, found.end, run, glue);
        if (origin == nullptr) {
            add_span(spans, found.begin, found.end);
            continue;
        }
        // The last byte's unit ends where the next unit starts (the entry
        // past the end holds the original's length), or where the
        // separators left out before it start.
        const std::vector<Offset>& o = *origin;
        std::size_t after = found.end;
        while (o[after] == o[found.end - 1]) ++after;
        const bool glued = glue != nullptr && (*glue)[after] != kNoGlue;
        add_span(spans, o[found.begin], glued ? joins->glue_start(after) : o[after]);
    }
}

// The union of two lists of spans, each sorted and apart; overlapping spans
// become one.
std::vector<Span> merge_spans(const std::vector<Span>& a, const std::vector<Span>& b) {
    std::vector<Span> both;
    both.reserve(a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both),
               [](const Span& x, const Span& y) { return x.begin < y.begin; });
    std::vector<Span> out;
    out.reserve(both.size());
    for (const Span& s : both) {
        if (!out.empty() && s.begin < out.back().end)
            out.back().end = std::max(out.back().end, s.end);
        else
            out.push_back(s);
    }
    return out;
}

// The reading with the separators that stand between two letters of base64
// left out (white space, invisible format characters, "<br>" and "<wbr>"
// tags, character references to these, in any mix: base64 broken into
// lines as MIME or PEM writes it, folded, indented, in HTML, or in groups of
// four), so that a credential whose encoding they cut is found whole. Each
// byte keeps its origin as decode_layer gives it, and `joins` says what was
// left out before it (one entry more, past the end). A run of separators
// that joins nothing is kept as it is and not read again from inside, so
// that each byte is read for separators once. False when nothing was left
// out.
template <class Offset>
bool join_base64_pieces(std::string_view in, const std::vector<Offset>* in_origin, std::string& out,
                        std::vector<Offset>& origin, Joins<Offset>& joins, const BreakTags* tags) {
    if (in.find_first_of(" \t\n\v\f\r<&\xc2\xe1\xe2\xe3\xef") == std::string_view::npos) return false;
    out.clear();
    out.reserve(in.size());
    origin.clear();
    origin.reserve(in.size() + 1);
    std::vector<std::uint8_t>& glue = joins.glue;
    glue.clear();
    glue.reserve(in.size() + 1);
    std::vector<Offset>& split_bytes = joins.split_bytes;
    split_bytes.clear();
    split_bytes.reserve(in.size() + 1);
    joins.from.clear();
    bool changed = false;
    std::uint8_t pending = kNoGlue;
    Offset left_out = 0;
    auto keep = [&](std::size_t p) {
        out += in[p];
        origin.push_back(in_origin != nullptr ? (*in_origin)[p] : static_cast<Offset>(p));
        glue.push_back(pending);
        split_bytes.push_back(left_out);
        pending = kNoGlue;
    };
    for (std::size_t p = 0; p < in.size();) {
        if (!out.empty() && base64_letter(out.back()) && !base64_letter(in[p])) {
            const SeparatorRun run = separators_from(in, p, tags);
            if (run.within_bound && run.end > p && run.end < in.size() && base64_letter(in[run.end])) {
                changed = true;
                pending = run.breaks == 1 ? kLineGlue : kGapGlue;
                left_out += static_cast<Offset>(run.end - p);
                joins.from.emplace_back(out.size(), in_origin != nullptr ? (*in_origin)[p] : static_cast<Offset>(p));
                p = run.end;
                continue;
            }
            if (run.end > p) {
                for (; p < run.end; ++p) keep(p);
                continue;
            }
        }
        keep(p);
        ++p;
    }
    origin.push_back(in_origin != nullptr ? in_origin->back() : static_cast<Offset>(in.size()));
    glue.push_back(kNoGlue);
    split_bytes.push_back(left_out);
    return changed;
}

// Finds in a reading and in the same reading with its base64 pieces joined.
template <class Offset>
void find_in_reading_and_pieces(std::string_view reading, const std::vector<Offset>* origin, const Matcher& m,
                                std::vector<Span>& spans, std::string& joined, std::vector<Offset>& joined_origin,
                                Joins<Offset>& joins) {
    find_in_reading<Offset>(reading, origin, m, spans);
    auto join_and_find = [&](const BreakTags* tags) {
        if (!join_base64_pieces<Offset>(reading, origin, joined, joined_origin, joins, tags)) return;
        std::vector<Span> more;
        find_in_reading<Offset>(joined, &joined_origin, m, more, &joins);
        if (!more.empty()) spans = merge_spans(spans, more);
    };
    const BreakTags tags(reading);
    join_and_find(&tags);
    // A tag that splits base64 is left out whole, with what its attributes
    // hold: base64 broken inside them, or that starts inside one, is read
    // where only tags without attributes are separators.
    if (!tags.empty()) join_and_find(nullptr);
}

// The stretches of `text` that hold a credential, in the text as it is and
// in each decoded reading of it, sorted and apart.
template <class Offset>
std::vector<Span> find_secrets(std::string_view text, const Matcher& m) {
    std::vector<Span> found;
    std::string joined;
    std::vector<Offset> joined_origin;
    Joins<Offset> joins;
    find_in_reading_and_pieces<Offset>(text, nullptr, m, found, joined, joined_origin, joins);
    // Only the reading before is needed to make the next one.
    std::string reading, next;
    std::vector<Offset> origin, next_origin;
    for (int layer = 0; layer < kDecodedLayers; ++layer) {
        const bool decoded = layer == 0 ? decode_layer<Offset>(text, nullptr, next, &next_origin)
                                        : decode_layer<Offset>(reading, &origin, next, &next_origin);
        if (!decoded) break;
        reading.swap(next);
        origin.swap(next_origin);
        std::vector<Span> here;
        find_in_reading_and_pieces<Offset>(reading, &origin, m, here, joined, joined_origin, joins);
        if (!here.empty()) found = merge_spans(found, here);
    }
    return found;
}

std::vector<Span> secret_spans(std::string_view text, const SecretSet& set) {
    if (set.matcher.empty() || text.empty()) return {};
    if (text.size() < UINT32_MAX) return find_secrets<std::uint32_t>(text, set.matcher);
    return find_secrets<std::uint64_t>(text, set.matcher);
}

// `text` up to `cut`, with each span before the cut replaced by the marker.
std::string rebuild(std::string_view text, const std::vector<Span>& spans, std::size_t cut) {
    std::string out;
    std::size_t from = 0;
    for (const Span& s : spans) {
        if (s.end > cut) break;
        out.append(text.substr(from, s.begin - from));
        out += kRedacted;
        from = s.end;
    }
    out.append(text.substr(from, cut - from));
    return out;
}

// ---- The credentials of the process ------------------------------------------

// Replaced whole on each change, so that a reader takes the set once and
// scans without holding the lock while a worker thread remembers another.
struct SecretRegistry {
    std::mutex mu;
    std::shared_ptr<const SecretSet> set = compile({});
};

std::atomic<bool> g_any_secret{false};

SecretRegistry& secret_registry() {
    static SecretRegistry r;
    return r;
}

std::shared_ptr<const SecretSet> remembered_secrets() {
    SecretRegistry& r = secret_registry();
    std::lock_guard lock(r.mu);
    return r.set;
}

std::string more_bytes_note(std::uint64_t n) {
    std::string digits = std::to_string(n);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return fmt::format("\u2026 ({} more bytes)", grouped);
}

}  // namespace

void remember_secret(std::string_view secret) {
    if (secret.empty()) return;
    SecretRegistry& r = secret_registry();
    std::lock_guard lock(r.mu);
    if (std::find(r.set->raw.begin(), r.set->raw.end(), secret) != r.set->raw.end()) return;
    std::vector<std::string> raw = r.set->raw;
    raw.emplace_back(secret);
    r.set = compile(std::move(raw));
    g_any_secret.store(true, std::memory_order_release);
}

std::string redact_secrets_in(std::string_view text, std::span<const std::string> secrets) {
    const auto set = compile(std::vector<std::string>(secrets.begin(), secrets.end()));
    return rebuild(text, secret_spans(text, *set), text.size());
}

std::string redact_outside_text(std::string_view text) {
    if (!g_any_secret.load(std::memory_order_acquire)) return std::string(text);
    const auto set = remembered_secrets();
    return rebuild(text, secret_spans(text, *set), text.size());
}

std::size_t quoted_outside_text_reach() {
    if (!g_any_secret.load(std::memory_order_acquire)) return 0;
    return remembered_secrets()->reach;
}

std::string quoted_outside_text(std::string_view text, std::size_t limit, std::size_t more) {
    std::shared_ptr<const SecretSet> set;
    if (g_any_secret.load(std::memory_order_acquire)) set = remembered_secrets();
    const std::size_t reach = set ? set->reach : 0;
    // Only the window is read: the quoted part and as far past it as a
    // credential that starts inside it can stretch.
    const bool whole = limit >= text.size() || reach >= text.size() - limit;
    const std::string_view window = whole ? text : text.substr(0, limit + reach);
    std::size_t cut = std::min(limit, text.size());
    // Between two characters of UTF-8.
    for (int back = 0; back < 3 && cut > 0 && cut < text.size() &&
                       (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80;
         ++back)
        --cut;
    std::vector<Span> spans = set ? secret_spans(window, *set) : std::vector<Span>();
    // A stretch taken out that runs past the cut goes whole: the cut moves
    // before it.
    for (const Span& s : spans)
        if (s.begin < cut && s.end > cut) cut = s.begin;
    std::string out = rebuild(window, spans, cut);
    const std::uint64_t left = (text.size() - cut) + static_cast<std::uint64_t>(more);
    if (left > 0) out += more_bytes_note(left);
    return out;
}

}  // namespace velmora
