#include "common/secret_redaction.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <openssl/evp.h>

#include "common/text.hpp"

namespace velmora {

namespace {

constexpr std::size_t kNoMatch = std::string::npos;

// A credential and the texts it is looked for as: itself, then its base64
// forms. A service that quotes a header or a token may hand back either.
struct KnownSecret {
    std::string raw;
    std::vector<std::string> forms;
};

using SecretList = std::vector<KnownSecret>;

// Replaced whole on each change, so that a reader takes the list once and
// scans without holding the lock while a worker thread remembers another.
struct SecretRegistry {
    std::mutex mu;
    std::shared_ptr<const SecretList> list = std::make_shared<const SecretList>();
};

std::atomic<bool> g_any_secret{false};

SecretRegistry& secret_registry() {
    static SecretRegistry r;
    return r;
}

std::shared_ptr<const SecretList> remembered_secrets() {
    SecretRegistry& r = secret_registry();
    std::lock_guard lock(r.mu);
    return r.list;
}

std::string base64_of(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

KnownSecret known_secret(std::string_view secret) {
    KnownSecret s{std::string(secret), {std::string(secret)}};
    const std::string standard = base64_of(secret);
    std::string url_safe = standard;
    std::replace(url_safe.begin(), url_safe.end(), '+', '-');
    std::replace(url_safe.begin(), url_safe.end(), '/', '_');
    for (const std::string& padded : {standard, url_safe}) {
        std::string bare = padded;
        while (!bare.empty() && bare.back() == '=') bare.pop_back();
        for (const std::string& form : {padded, bare}) {
            if (!form.empty() && std::find(s.forms.begin(), s.forms.end(), form) == s.forms.end())
                s.forms.push_back(form);
        }
    }
    // Longest first: a padded form goes whole, not leaving its "=" behind.
    std::stable_sort(s.forms.begin(), s.forms.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return s;
}

void sort_longest_first(SecretList& list) {
    // A key that holds a shorter one is removed whole.
    std::stable_sort(list.begin(), list.end(),
                     [](const KnownSecret& a, const KnownSecret& b) { return a.raw.size() > b.raw.size(); });
}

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
// pair), and the bytes it takes.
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

bool starts_escape(char c) { return c == '%' || c == '\\' || c == '+'; }

// Whether the escape at `p` stands for the character of `form` at `i`:
// a percent-encoded byte, "+" for a space, a JSON escape of a letter, or a
// "\u" escape of the whole character (so "\u00e9" for the two bytes of
// "é"). On success `used` is the escape's length, `next` the index in
// `form` after the character.
bool escape_stands_for(std::string_view text, std::size_t p, std::string_view form, std::size_t i,
                       std::size_t& used, std::size_t& next) {
    const auto c = static_cast<unsigned char>(form[i]);
    next = i + 1;
    if (text[p] == '+') {
        used = 1;
        return c == ' ';
    }
    if (text[p] == '%') {
        std::uint32_t byte = 0;
        used = 3;
        return hex_at(text, p + 1, 2, byte) && byte == c;
    }
    char decoded = 0;
    if (p + 1 < text.size() && json_short_escape(text[p + 1], decoded)) {
        used = 2;
        return static_cast<unsigned char>(decoded) == c;
    }
    char32_t cp = 0;
    if (!json_unicode_escape(text, p, cp, used)) return false;
    if (c < 0x80) return cp == c;
    const std::size_t len = utf8_sequence_length(form, i);
    if (len == 0) return false;
    std::size_t j = i;
    next = i + len;
    return next_utf8_scalar(form, j) == cp;
}

// Where a quoted form of `form` that has reached its character `i` at text
// position `p` can end, every reading of each character tried: the latest
// end (the one that read the most as escapes), else kNoMatch. Each text
// position is carried once per character, so a run of characters that
// read two ways costs no more than the positions it can end at.
std::size_t match_every_way(std::string_view text, std::size_t p, std::string_view form, std::size_t i) {
    std::vector<std::vector<std::size_t>> ends(form.size() + 1);
    ends[i].push_back(p);
    for (std::size_t k = i; k < form.size(); ++k) {
        std::vector<std::size_t>& here = ends[k];
        std::sort(here.begin(), here.end());
        here.erase(std::unique(here.begin(), here.end()), here.end());
        for (const std::size_t q : here) {
            if (q >= text.size()) continue;
            if (text[q] == form[k]) ends[k + 1].push_back(q + 1);
            std::size_t used = 0;
            std::size_t next = 0;
            if (starts_escape(text[q]) && escape_stands_for(text, q, form, k, used, next))
                ends[next].push_back(q + used);
        }
    }
    const std::vector<std::size_t>& done = ends[form.size()];
    return done.empty() ? kNoMatch : *std::max_element(done.begin(), done.end());
}

// Where a quoted form of `form` that starts at `p` ends, reading every
// character of it as itself or through an escape; kNoMatch if none does.
std::size_t match_at(std::string_view text, std::size_t p, std::string_view form) {
    std::size_t i = 0;
    while (i < form.size()) {
        if (p >= text.size()) return kNoMatch;
        const char t = text[p];
        if (!starts_escape(t)) {
            if (t != form[i]) return kNoMatch;
            ++p;
            ++i;
            continue;
        }
        std::size_t used = 0;
        std::size_t next = 0;
        const bool escaped = escape_stands_for(text, p, form, i, used, next);
        // Only a credential's own "%" or "\" reads both as itself and as an
        // escape ("%25", "\\"): from there every way is tried.
        if (t == form[i] && escaped) return match_every_way(text, p, form, i);
        if (t == form[i]) {
            ++p;
            ++i;
            continue;
        }
        if (!escaped) return kNoMatch;
        p += used;
        i = next;
    }
    return p;
}

bool word_byte(unsigned char b) {
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b >= 0x80;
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

// Replaces the counting occurrences of one form of a credential.
void redact_form(std::string& text, std::string_view form, bool whole_words_only) {
    if (form.empty()) return;
    std::string out;
    std::size_t from = 0;
    bool any = false;
    for (std::size_t p = 0; p < text.size();) {
        const char t = text[p];
        if (t == form[0] || starts_escape(t)) {
            const std::size_t end = match_at(text, p, form);
            if (end != kNoMatch && (!whole_words_only || (!word_before(text, p) && !word_after(text, end)))) {
                out.append(text, from, p - from);
                out += kRedacted;
                from = p = end;
                any = true;
                continue;
            }
        }
        ++p;
    }
    if (!any) return;
    out.append(text, from);
    text = std::move(out);
}

std::string redact_known(std::string_view text, const SecretList& secrets) {
    std::string out(text);
    for (const KnownSecret& secret : secrets) {
        const bool short_key = secret.raw.size() < kSecretMatchedInsideWords;
        for (const std::string& form : secret.forms) redact_form(out, form, short_key);
    }
    return out;
}

}  // namespace

void remember_secret(std::string_view secret) {
    if (secret.empty()) return;
    SecretRegistry& r = secret_registry();
    std::lock_guard lock(r.mu);
    const auto known = std::find_if(r.list->begin(), r.list->end(),
                                    [&](const KnownSecret& s) { return s.raw == secret; });
    if (known != r.list->end()) return;
    auto next = std::make_shared<SecretList>(*r.list);
    next->push_back(known_secret(secret));
    sort_longest_first(*next);
    r.list = std::move(next);
    g_any_secret.store(true, std::memory_order_release);
}

std::string redact_secrets_in(std::string_view text, std::span<const std::string> secrets) {
    SecretList list;
    for (const std::string& secret : secrets)
        if (!secret.empty()) list.push_back(known_secret(secret));
    sort_longest_first(list);
    return redact_known(text, list);
}

std::string redact_outside_text(std::string_view text) {
    if (!g_any_secret.load(std::memory_order_acquire)) return std::string(text);
    return redact_known(text, *remembered_secrets());
}

}  // namespace velmora
