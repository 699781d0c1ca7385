#include "secrets/secret_redaction.hpp"

#include <algorithm>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "json/json_read.hpp"
#include "basics/visible_text.hpp"

namespace velmora {
namespace {

// A real key is removed wherever a service puts it back; a key too short to
// be told from a piece of a word only where it stands alone.
TEST(SecretRedaction, RemovesWholeTokensAndEveryLongKey) {
    const std::string key = "vm_live_0123456789abcdef";
    const std::string basic = "YXBpOnZtX2xpdmVfMDEyMzQ1Njc4OWFiY2RlZg==";  // "api:" + key
    struct Case {
        std::vector<std::string> secrets;
        std::string text, want;
    };
    const Case cases[] = {
        // A one-byte key leaves ordinary words alone, and goes where it stands.
        {{"k"}, "unknown variant `k`", "unknown variant `<redacted>`"},
        {{"k"}, "key=k&kind=run", "key=<redacted>&kind=run"},
        {{"k"}, "{\"api_key\":\"k\"} k", "{\"api_key\":\"<redacted>\"} <redacted>"},
        {{"k"}, "k", "<redacted>"},
        {{"caf"}, "caf\xc3\xa9 caf.", "caf\xc3\xa9 <redacted>."},
        {{"ab12"}, "ab123 xab12 ab12_x ab12-x", "ab123 xab12 ab12_x <redacted>-x"},
        // A long key, in a JSON string, a query, glued to an encoded colon,
        // quoted, followed by punctuation, twice in a row.
        {{key}, "{\"detail\":\"bad key " + key + "\"}", "{\"detail\":\"bad key <redacted>\"}"},
        {{key}, "https://h/x?api_key=" + key + "&a=1", "https://h/x?api_key=<redacted>&a=1"},
        {{key}, "api%3A" + key + ", '" + key + "'.", "api%3A<redacted>, '<redacted>'."},
        {{key}, key + key, "<redacted><redacted>"},
        // The Basic form, and the longest credential first.
        {{key, basic}, "Authorization: Basic " + basic, "Authorization: Basic <redacted>"},
        {{"abcdefgh", "abcdefgh12345678"}, "x abcdefgh12345678 abcdefgh", "x <redacted> <redacted>"},
        {{"", "pw"}, "no credential here", "no credential here"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets_in(c.text, c.secrets), c.want) << c.text;
}

// A service that quotes a request hands a credential back encoded: each form
// goes, alone or amid other text, and the short-key rule reads the
// neighbours through the escapes.
TEST(SecretRedaction, RemovesEveryEncodedForm) {
    const std::string key = "wandb+key/c47e21=Zq";  // base64: d2FuZGIra2V5L2M0N2UyMT1acQ==
    const std::string spaced = "p w+\"q\\";          // a space, a plus, a quote, a backslash
    const std::string wide = "cl\xc3\xa9-\xf0\x9f\x94\x91-0042";  // é and U+1F511
    struct Case {
        std::string secret, text, want;
    };
    const Case cases[] = {
        // Percent-encoded, upper- and lower-case hex, partly encoded.
        {key, "u=wandb%2Bkey%2Fc47e21%3DZq&x", "u=<redacted>&x"},
        {key, "u=wandb%2bkey%2fc47e21%3dZq&x", "u=<redacted>&x"},
        {key, "/wandb%2Bkey/c47e21=Zq/", "/<redacted>/"},
        {key, "%77%61%6E%64%62%2B%6B%65%79%2F%63%34%37%65%32%31%3D%5A%71", "<redacted>"},
        // JSON-escaped: "\/", "\u002b" in either case, every character as \u.
        {key, R"({"k":"wandb\u002bkey\/c47e21\u003dZq"})", R"({"k":"<redacted>"})"},
        {key, R"({"k":"wandb\u002Bkey\/c47e21=Zq"})", R"({"k":"<redacted>"})"},
        {key, R"("\u0077\u0061ndb+key\/c47e21=Zq")", R"("<redacted>")"},
        // base64 of the key: standard, unpadded, URL-safe; and encoded again.
        {key, "token d2FuZGIra2V5L2M0N2UyMT1acQ== end", "token <redacted> end"},
        {key, "token d2FuZGIra2V5L2M0N2UyMT1acQ end", "token <redacted> end"},
        {key, "token d2FuZGIra2V5L2M0N2UyMT1acQ%3D%3D end", "token <redacted> end"},
        {key, "t=d2FuZGIra2V5L2M0N2UyMT1acQ&", "t=<redacted>&"},
        {"\xfb\xff\xbf-x", "b64 -_-_LXg and +/+/LXg", "b64 <redacted> and <redacted>"},
        // Characters JSON and forms escape by their own letters.
        {spaced, R"(["p w+\"q\\"])", R"(["<redacted>"])"},
        {spaced, "q=p+w%2B%22q%5C&", "q=<redacted>&"},
        // Beyond ASCII: raw, per byte in a URL, one \u (or a surrogate pair).
        {wide, "k=cl%C3%A9-%F0%9F%94%91-0042.", "k=<redacted>."},
        {wide, R"({"k":"cl\u00e9-\ud83d\udd11-0042"})", R"({"k":"<redacted>"})"},
        {wide, R"({"k":"cl\u00E9-\uD83D\uDD11-0042"})", R"({"k":"<redacted>"})"},
        // A near miss stays: one character off, a lone surrogate, a cut escape.
        {key, "wandb%2Bkey%2Fc47e21%3DZr", "wandb%2Bkey%2Fc47e21%3DZr"},
        {wide, R"(cl\u00e9-\ud83d-0042)", R"(cl\u00e9-\ud83d-0042)"},
        {key, "wandb%2Bkey%2Fc47e21%3", "wandb%2Bkey%2Fc47e21%3"},
        // A short key encoded counts only as a word of its own, its
        // neighbours read through their escapes.
        {"acc", "val_acc val-acc", "val_acc val-<redacted>"},
        {"acc", "val%5Facc %61cc val%2Dacc", "val%5Facc <redacted> val%2D<redacted>"},
        {"acc", "x%41acc acc%41 \\u0061acc", "x%41acc acc%41 \\u0061acc"},
        {"acc", R"("line\nacc\t")", R"("line\n<redacted>\t")"},
        {"acc", "YWNj YWNjYWNj", "<redacted> YWNjYWNj"},
    };
    for (const auto& c : cases) {
        const std::string secrets[] = {c.secret};
        EXPECT_EQ(redact_secrets_in(c.text, secrets), c.want) << c.text;
    }
}

// Standard base64, padded, on one line.
std::string base64(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The base64 of a longer text that holds a credential ("Bearer KEY", a
// Basic header, a token with a tail) holds it at one of three byte offsets;
// each gives a stretch of characters that depends on the credential alone.
// Found in either alphabet, padded or not, the whole run of base64 around
// it goes; what stands around the run stays.
TEST(SecretRedaction, RemovesTheBase64OfALongerTextHoldingTheKey) {
    const std::string key = "vk+live/4f2c9e=Q7";
    auto url_safe = [](std::string text) {
        std::replace(text.begin(), text.end(), '+', '-');
        std::replace(text.begin(), text.end(), '/', '_');
        return text;
    };
    auto bare = [](std::string text) {
        while (!text.empty() && text.back() == '=') text.pop_back();
        return text;
    };
    const std::string secrets[] = {key};
    // "Bearer " puts the key at offset 1 (mod 3), one byte more at 2, two at 0.
    for (const std::string head : {"Bearer ", "xBearer ", "xyBearer ", "api:", ""}) {
        for (const std::string tail : {"", " tail", "\n"}) {
            const std::string standard = base64(head + key + tail);
            for (const std::string& form : {standard, bare(standard), url_safe(standard), bare(url_safe(standard))}) {
                EXPECT_EQ(redact_secrets_in("401: {\"detail\":\"token " + form + " rejected\"}", secrets),
                          "401: {\"detail\":\"token <redacted> rejected\"}")
                    << head << "|" << tail << " " << form;
                // Its padding percent-encoded, and the run glued to a query.
                EXPECT_EQ(redact_secrets_in("t=" + bare(form) + "%3D%3D&x", secrets), "t=<redacted>&x") << form;
            }
        }
    }
    struct Case {
        std::string secret, text, want;
    };
    const Case cases[] = {
        // As a service writes them: "Bearer vk+live/4f2c9e=Q7" and
        // "xBearer vk+live/4f2c9e=Q7" in base64, JSON-escaped.
        {key, "auth QmVhcmVyIHZrK2xpdmUvNGYyYzllPVE3.", "auth <redacted>."},
        {key, R"({"h":"eEJlYXJlciB2aytsaXZlLzRmMmM5ZT1RNw=="})", R"({"h":"<redacted>"})"},
        {key, R"({"h":"eHlCZWFyZXIgdmsrbGl2ZS80ZjJjOWU9UTcgdGFpbA\u003d\u003d"})", R"({"h":"<redacted>"})"},
        // One bit off in the key: the stretch differs, the text stays.
        {key, "QmVhcmVyIHZrK2xpdmUvNGYyYzllPVE2", "QmVhcmVyIHZrK2xpdmUvNGYyYzllPVE2"},
        // A key too short to be told from chance has no stretch: its base64
        // inside a longer text stays, its own base64 alone goes.
        {"k3y+Q7", "QmVhcmVyIGszeStRNw== azN5K1E3", "QmVhcmVyIGszeStRNw== <redacted>"},
        // A credential beyond ASCII quoted in a reply labelled Latin-1: each
        // of its bytes became a character, raw or JSON-escaped.
        {"p\xc3\xa4ssw\xc3\xb6rd-42", "bad p\xc3\x83\xc2\xa4ssw\xc3\x83\xc2\xb6rd-42!", "bad <redacted>!"},
        {"p\xc3\xa4ssw\xc3\xb6rd-42", R"({"pw":"p\u00c3\u00a4ssw\u00c3\u00b6rd-42"})", R"({"pw":"<redacted>"})"},
        {"p\xc3\xa4ssw\xc3\xb6rd-42", "p\xc3\xa4ssw\xc3\xb6rd-42", "<redacted>"},
        // Short, it counts as a word of its own in that reading too.
        {"\xc3\xa9t\xc3\xa9", "\xc3\x83\xc2\xa9t\xc3\x83\xc2\xa9 x\xc3\x83\xc2\xa9t\xc3\x83\xc2\xa9",
         "<redacted> x\xc3\x83\xc2\xa9t\xc3\x83\xc2\xa9"},
    };
    for (const auto& c : cases) {
        const std::string one[] = {c.secret};
        EXPECT_EQ(redact_secrets_in(c.text, one), c.want) << c.text;
    }
}

// A request quoted in base64 broken into lines (every 76 characters as MIME
// writes it, or 64 as PEM does; "\n" or "\r\n"): wherever the key stands
// in the request (each byte offset) and wherever a line end cuts its
// encoding, the whole wrapped run goes, and the lines around it stay. Also
// when the line ends are JSON escapes inside a reply.
TEST(SecretRedaction, RemovesTheKeyInsideBase64BrokenIntoLines) {
    const std::string key = "vk+live/4f2c9e=Q7";
    const std::string secrets[] = {key};
    auto wrapped = [](const std::string& text, std::size_t width, const std::string& eol) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + eol;
        return out;
    };
    for (std::size_t offset = 0; offset < 120; ++offset) {
        const std::string request = "GET /v1/projects HTTP/1.1\r\nHost: h\r\n" + std::string(offset, 'x') +
                                    "Authorization: Bearer " + key + "\r\n\r\n";
        for (const std::size_t width : {76, 64}) {
            for (const std::string eol : {"\n", "\r\n"}) {
                const std::string text = "echo:\n" + wrapped(base64(request), width, eol) + "\nend";
                EXPECT_EQ(redact_secrets_in(text, secrets), "echo:\n<redacted>" + eol + "\nend")
                    << offset << " " << width << " " << eol.size();
                // The same reply as a JSON string: its line ends are escapes.
                const std::string escaped = eol == "\n" ? "\\n" : "\\r\\n";
                const std::string json = R"({"echo":")" + wrapped(base64(request), width, escaped) + R"("})";
                EXPECT_EQ(redact_secrets_in(json, secrets), R"({"echo":"<redacted>)" + escaped + R"("})")
                    << offset << " " << width;
            }
        }
    }
    // Lines of base64 that hold no key stay as they are.
    const std::string plain = wrapped(base64(std::string(200, 'q')), 76, "\r\n");
    EXPECT_EQ(redact_secrets_in(plain, secrets), plain);
}

// The same request's base64 broken by more than a line end, each separator
// standing between every two pieces: read as one run wherever a separator
// cuts the key's encoding, so that no stretch of it is left. Broken into
// lines (one line end each, however written), the whole run goes; broken
// otherwise, the pieces that hold the key go, and the pieces and words
// around stay.
TEST(SecretRedaction, RemovesTheKeyInsideBase64BrokenByAnySeparators) {
    const std::string key = "vk+live/4f2c9e=Q7";
    const std::string secrets[] = {key};
    struct Split {
        std::string name, separator;
        std::size_t width;
        bool whole;
    };
    const Split splits[] = {
        {"line end with indentation", "\n    ", 76, true},
        {"tab", "\t", 76, false},
        {"bare CR", "\r", 76, true},
        {"blank line", "\n\n", 76, false},
        {"CR CR LF", "\r\r\n", 76, true},
        {"MIME folding", "\r\n ", 76, true},
        {"<br> and a line end", "<br>\n", 64, true},
        {"U+2028", "\u2028", 76, true},
        {"U+2029", "\u2029", 64, true},
        {"groups of four", " ", 4, false},
        {"a mix", " \t<br>\u2029\r\n\f\v ", 4, false},
        // What HTML and text pipelines put between two pieces: tags, the
        // characters of Unicode's White_Space and the invisible format
        // characters, and references to them, however written.
        {"<br/>", "<br/>", 76, true},
        {"<BR>", "<BR>", 64, true},
        {"<Br class=\"w\" />", "<Br class=\"w\" />\r\n", 76, true},
        {"<wbr>", "<wbr>", 4, false},
        {"<WBR/>", "<WBR/>", 76, false},
        {"U+0085", "\u0085", 76, true},
        {"no-break space", "\u00a0", 4, false},
        {"em space", "\u2003", 4, false},
        {"ideographic space", "\u3000", 4, false},
        {"zero-width space", "\u200b", 76, false},
        {"soft hyphen", "\u00ad", 76, false},
        {"word joiner and byte order mark", "\u2060\ufeff", 76, false},
        {"&nbsp;", "&nbsp;", 4, false},
        {"&nbsp", "&nbsp", 4, false},
        {"&shy;", "&shy;", 76, false},
        {"&ZeroWidthSpace;", "&ZeroWidthSpace;", 76, false},
        {"&#160;", "&#160;", 4, false},
        {"&#x000A0;", "&#x000A0;", 4, false},
        {"&#X2003; &#12288;", "&#X2003; &#12288;", 4, false},
        {"&#10;", "&#10;", 76, true},
        {"&#x0D;&#x0A;", "&#x0D;&#x0A;", 64, true},
        {"&NewLine;", "&NewLine;", 76, true},
        {"&#x2028;", "&#x2028;", 64, true},
        {"leading zeros", "&#x" + std::string(500, '0') + "200B;", 76, false},
    };
    auto without_separators = [](std::string text, const std::string& own) {
        for (const std::string& sep : {own, std::string("<br>"), std::string("\u2028"), std::string("\u2029"),
                                      std::string(" "), std::string("\t"), std::string("\r"), std::string("\n"),
                                      std::string("\f"), std::string("\v")}) {
            for (std::size_t at = text.find(sep); at != std::string::npos; at = text.find(sep, at))
                text.erase(at, sep.size());
        }
        return text;
    };
    for (const Split& split : splits) {
        for (std::size_t offset = 0; offset < 80; ++offset) {
            const std::string head = "GET /v1/projects HTTP/1.1\r\nHost: h\r\n" + std::string(offset, 'x') +
                                     "Authorization: Bearer ";
            const std::string encoded = base64(head + key + "\r\n\r\n");
            std::vector<std::string> pieces;
            for (std::size_t i = 0; i < encoded.size(); i += split.width)
                pieces.push_back(encoded.substr(i, split.width));
            std::string broken;
            for (const std::string& piece : pieces) broken += (broken.empty() ? "" : split.separator) + piece;
            const std::string got = redact_secrets_in("echo: " + broken + ". end", secrets);
            const std::string where = split.name + " at " + std::to_string(offset);
            if (split.whole) {
                EXPECT_EQ(got, "echo: <redacted>. end") << where;
                continue;
            }
            // The characters of the encoding that depend on the key alone.
            const std::size_t first = (8 * head.size() + 5) / 6;
            const std::string stretch = encoded.substr(first, 8 * (head.size() + key.size()) / 6 - first);
            EXPECT_EQ(without_separators(got, split.separator).find(stretch), std::string::npos)
                << where << ": " << got;
            EXPECT_NE(got.find(kRedacted), std::string::npos) << where;
            EXPECT_EQ(got.substr(0, 6 + pieces.front().size()), "echo: " + pieces.front()) << where;
            // The last piece stays where it holds none of the key's bytes.
            const std::size_t last_byte = 3 * ((pieces.size() - 1) * split.width) / 4;
            const std::string tail =
                (last_byte >= head.size() + key.size() ? split.separator + pieces.back() : "") + ". end";
            EXPECT_EQ(got.substr(got.size() - std::min(got.size(), tail.size())), tail) << where;
        }
    }
    struct Case {
        std::string secret, text, want;
    };
    const Case cases[] = {
        // Words merely separated by blanks are not one: the key as it is,
        // split by a blank, stays; split by a line end, it goes as before.
        {key, "vk+live/4f2c 9e=Q7", "vk+live/4f2c 9e=Q7"},
        {key, "vk+live/4f2c\n9e=Q7", "<redacted>"},
        {key, "vk+live/4f2c\n\n9e=Q7", "vk+live/4f2c\n\n9e=Q7"},
        // Beside groups that hold the key, the words stay.
        {key, "token QmVh cmVy IHZr K2xp dmUv NGYy Yzll PVE3 rejected", "token QmVh cmVy <redacted> rejected"},
        {key, "ok QmVh cmVy IHZr K2xp dmUv NGYy Yzll PVE2 ok", "ok QmVh cmVy IHZr K2xp dmUv NGYy Yzll PVE2 ok"},
        // A short key counts as a word across a line end only.
        {"acc", "YW Nj YW\nNj", "YW Nj <redacted>"},
        // More than 1024 bytes of separators part two runs.
        {key, "QmVhcmVyIHZrK2xp" + std::string(1025, ' ') + "dmUvNGYyYzllPVE3",
         "QmVhcmVyIHZrK2xp" + std::string(1025, ' ') + "dmUvNGYyYzllPVE3"},
        {key, "QmVhcmVyIHZrK2xp" + std::string(1024, ' ') + "dmUvNGYyYzllPVE3", "<redacted>"},
        // A numeric reference ends where its digits end, its ";" or not.
        {key, "QmVhcmVyIHZrK2xp&#00160dmUvNGYyYzllPVE3", "<redacted>"},
        // Tags and references of other characters split nothing, and a
        // tag that does not close is no tag.
        {key, "QmVhcmVyIHZrK2xp<b>dmUvNGYyYzllPVE3", "QmVhcmVyIHZrK2xp<b>dmUvNGYyYzllPVE3"},
        {key, "QmVhcmVyIHZrK2xp&#65;dmUvNGYyYzllPVE3", "QmVhcmVyIHZrK2xp&#65;dmUvNGYyYzllPVE3"},
        {key, "QmVhcmVyIHZrK2xp<br dmUvNGYyYzllPVE3", "QmVhcmVyIHZrK2xp<br dmUvNGYyYzllPVE3"},
        {key, "QmVhcmVyIHZrK2xp&amp;dmUvNGYyYzllPVE3", "QmVhcmVyIHZrK2xp&amp;dmUvNGYyYzllPVE3"},
        // A tag ends where HTML ends it: at the first ">" outside a quoted
        // value, whatever the value holds; "<" ends nothing.
        {key, "QmVhcmVyIHZrK2xp<br title='>'>dmUvNGYyYzllPVE3", "<redacted>"},
        {key, "QmVhcmVyIHZrK2xp<br title=\">\">dmUvNGYyYzllPVE3", "<redacted>"},
        {key, "QmVhcmVyIHZrK2xp<BR title=\"a>b\">dmUvNGYyYzllPVE3", "<redacted>"},
        {key, "QmVhcmVyIHZrK2xp<br title='a>b'/>dmUvNGYyYzllPVE3", "<redacted>"},
        {key, "QmVhcmVyIHZrK2xp<br title='a<b'>dmUvNGYyYzllPVE3", "<redacted>"},
        {key, "QmVhcmVyIHZrK2xp<br title=\"a<b\">dmUvNGYyYzllPVE3", "<redacted>"},
        {key, "QmVhcmVyIHZrK2xp<wbr title='a>b'>dmUvNGYyYzllPVE3", "<redacted>"},
        {key, "QmVhcmVyIHZrK2xp<wbr data-x=\"<\">dmUvNGYyYzllPVE3", "<redacted>"},
        {key, "QmVhcmVyIHZrK2xp<br a = 'x>\"y' b=\"'>\">dmUvNGYyYzllPVE3", "<redacted>"},
        {key, "QmVhcmVyIHZrK2xp<br a<b>dmUvNGYyYzllPVE3", "<redacted>"},
        {key, "QmVhcmVyIHZrK2xp<br a=b\"c>dmUvNGYyYzllPVE3", "<redacted>"},
        // A tag that splits base64 goes with what its attributes hold, but
        // base64 broken inside them is read too.
        {key, "QXV0<br title=\"QmVh\ncmVy\nIHZr\nK2xp\ndmUv\nNGYy\nYzll\nPVE3\">b",
         "QXV0<br title=\"<redacted>\">b"},
        {key, "QXV0<br title='a>QmVh\ncmVy\nIHZr\nK2xp\ndmUv\nNGYy\nYzll\nPVE3'>b", "QXV0<br title='a><redacted>'>b"},
        {key, "QXV0<br dmsr<br>bGl2<br>ZS80<br>ZjJj<br>OWU9<br>UTc= />b", "QXV0<br <redacted> />b"},
        // HTML reads "</br>" as "<br>".
        {key, "QmVhcmVyIHZrK2xp</br>dmUvNGYyYzllPVE3", "<redacted>"},
        {key, "QmVhcmVyIHZrK2xp</br >dmUvNGYyYzllPVE3", "<redacted>"},
        {key, "QmVhcmVyIHZrK2xp</BR>\ndmUvNGYyYzllPVE3", "<redacted>"},
        // A quote opens a value only after a name and "=": a "=" where a
        // name starts, a quote after a name alone or inside an unquoted
        // value is a character, and the first ">" ends the tag.
        {key, "QmVhcmVyIHZrK2xp<br ='>'>dmUvNGYyYzllPVE3", "QmVhcmVyIHZrK2xp<br ='>'>dmUvNGYyYzllPVE3"},
        {key, "QmVhcmVyIHZrK2xp<br a '>'>dmUvNGYyYzllPVE3", "QmVhcmVyIHZrK2xp<br a '>'>dmUvNGYyYzllPVE3"},
        {key, "QmVhcmVyIHZrK2xp<br a=b'>'>dmUvNGYyYzllPVE3", "QmVhcmVyIHZrK2xp<br a=b'>'>dmUvNGYyYzllPVE3"},
        // A quote that does not close within the 1024 bytes is no tag, a ">"
        // inside it or not; one that closes within them is.
        {key, "QmVhcmVyIHZrK2xp<br title='>dmUvNGYyYzllPVE3",
         "QmVhcmVyIHZrK2xp<br title='>dmUvNGYyYzllPVE3"},
        {key, "QmVhcmVyIHZrK2xp<br title='>dmUvNGYyYzllPVE3" + std::string(1010, 'x') + "'>",
         "QmVhcmVyIHZrK2xp<br title='>dmUvNGYyYzllPVE3" + std::string(1010, 'x') + "'>"},
        {key, "QmVhcmVyIHZrK2xp<br t='" + std::string(1024 - 9, 'x') + "'>dmUvNGYyYzllPVE3", "<redacted>"},
        {key, "QmVhcmVyIHZrK2xp<br t='" + std::string(1024 - 8, 'x') + "'>dmUvNGYyYzllPVE3",
         "QmVhcmVyIHZrK2xp<br t='" + std::string(1024 - 8, 'x') + "'>dmUvNGYyYzllPVE3"},
    };
    for (const auto& c : cases) {
        const std::string one[] = {c.secret};
        EXPECT_EQ(redact_secrets_in(c.text, one), c.want) << c.text;
    }
}

// A service may encode what it quotes more than once: a query parameter
// percent-encoded twice, a JSON text inside a JSON string, one encoding
// inside the other. Up to three layers are undone; the raw reading stays,
// so a credential that itself holds "%" or "\" is found as it is.
TEST(SecretRedaction, RemovesLayeredForms) {
    const std::string key = "vk+live/4f2c9e=Q7";  // base64: dmsrbGl2ZS80ZjJjOWU9UTc=
    const std::string pct = "ab%41/cdefgh";        // a key that reads as a percent escape
    const std::string slash = "pw\\\\n\\/q12345";  // a key holding backslashes
    struct Case {
        std::string secret, text, want;
    };
    const Case cases[] = {
        // Percent-encoded twice (either case), three times, and the "+"
        // percent-encoded once more inside an already encoded query.
        {key, "key=vk%252Blive%252F4f2c9e%253DQ7&a", "key=<redacted>&a"},
        {key, "key=vk%252blive%252f4f2c9e%253dQ7&a", "key=<redacted>&a"},
        {key, "k vk%25252Blive%25252F4f2c9e%25253DQ7 k", "k <redacted> k"},
        // JSON inside a JSON string ("\\\/" for "/"), and three deep.
        {key, R"({"e":"{\"k\":\"vk+live\\\/4f2c9e=Q7\"}"})", R"({"e":"{\"k\":\"<redacted>\"}"})"},
        {key, R"(vk\\u002Blive\\\\\\\/4f2c9e=Q7)", "<redacted>"},
        // One encoding inside the other, both ways.
        {key, R"({"url":"https://h/?k=vk%2Blive%2F4f2c9e%3DQ7"})", R"({"url":"https://h/?k=<redacted>"})"},
        {key, "q=vk%5Cu002blive%5C%2F4f2c9e%3DQ7&", "q=<redacted>&"},
        // base64, its padding percent-encoded twice.
        {key, "t=dmsrbGl2ZS80ZjJjOWU9UTc%253D end", "t=<redacted> end"},
        // Four layers are past the bound: what is left is no credential.
        {key, "vk%2525252Blive%2525252F4f2c9e%2525253DQ7", "vk%2525252Blive%2525252F4f2c9e%2525253DQ7"},
        // A key that reads as escapes: as it is, encoded, and in a JSON
        // string that leaves its "%" (a JSON string never escapes it).
        {pct, "raw ab%41/cdefgh.", "raw <redacted>."},
        {pct, "u=ab%2541%2Fcdefgh&", "u=<redacted>&"},
        {pct, R"({"k":"ab%41\/cdefgh"})", R"({"k":"<redacted>"})"},
        {slash, "raw pw\\\\n\\/q12345 .", "raw <redacted> ."},
        {slash, R"({"k":"pw\\\\n\\\/q12345"})", R"({"k":"<redacted>"})"},
        // A key holding a space is also looked for with "+" in its place.
        {"a secret key", "q=a+secret+key&", "q=<redacted>&"},
        {"a secret key", "q=a%2Bsecret%2Bkey&", "q=<redacted>&"},
        // A short key counts as a word of the reading it is found in.
        {"acc", "val_%2561cc x%2561cc %2561cc. y-%2561cc", "val_%2561cc x%2561cc <redacted>. y-<redacted>"},
        {"acc", R"("a\\nacc\\t" val\\u005facc val\\u002dacc)", R"("a\\n<redacted>\\t" val\\u005facc val\\u002d<redacted>)"},
    };
    for (const auto& c : cases) {
        const std::string secrets[] = {c.secret};
        EXPECT_EQ(redact_secrets_in(c.text, secrets), c.want) << c.text;
    }
}

// A credential's own backslash reads as itself or as half of "\\": a run of
// them holds the credential in every reading and at every position, and
// goes whole.
TEST(SecretRedaction, RunsOfCharactersThatReadTwoWaysGoWhole) {
    const std::string secrets[] = {std::string(24, '\\')};
    EXPECT_EQ(redact_secrets_in(std::string(4000, '\\') + "X", secrets), "<redacted>X");
    // Fewer than a decoded reading of the key holds stay.
    EXPECT_EQ(redact_secrets_in("a " + std::string(11, '\\') + " b", secrets), "a " + std::string(11, '\\') + " b");
}

// The time is linear in the text whatever the credential holds: a key of 63
// backslashes against a megabyte of them (every position a match, in every
// reading) costs a few times what an ordinary key costs over the same text,
// never the seconds per megabyte that trying every reading of each
// backslash took. Measured against each other in the same run (best of a
// few), so that a slow machine or a sanitizer moves both alike, and in the
// thread's own processor time, which others' load on a busy machine does
// not lengthen as it does the wall clock's.
double thread_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(SecretRedaction, TimeIsLinearWhateverTheCredentialHolds) {
    const std::string text(1 << 20, '\\');
    const std::string ordinary[] = {std::string("vk+live/4f2c9e=Q7")};
    const std::string backslashes[] = {std::string(63, '\\')};
    const std::string short_run[] = {std::string(7, '\\')};
    auto best_of = [](const std::string& over, std::span<const std::string> secrets) {
        double best = 1e30;
        for (int i = 0; i < 3; ++i) {
            const double start = thread_seconds();
            const std::string out = redact_secrets_in(over, secrets);
            best = std::min(best, thread_seconds() - start);
            EXPECT_LE(out.size(), over.size());
        }
        return best;
    };
    const double base = best_of(text, ordinary);
    EXPECT_LE(best_of(text, backslashes), 8 * base + 0.05) << "ordinary key: " << base << " s";
    EXPECT_LE(best_of(text, short_run), 8 * base + 0.05) << "ordinary key: " << base << " s";
    EXPECT_EQ(redact_secrets_in(text, backslashes), kRedacted);
    // A megabyte of one base64 run whose every position ends a stretch of
    // the key's base64: the run is found once, not once per match.
    const std::string run(1 << 20, 'A');
    const std::string zero_bytes[] = {std::string(12, '\0')};
    EXPECT_LE(best_of(run, zero_bytes), 8 * best_of(run, ordinary) + 0.05);
    EXPECT_EQ(redact_secrets_in(run, zero_bytes), kRedacted);
    // The same run in groups of four letters: a gap at every fifth byte,
    // every match across gaps.
    std::string groups = "AAAA";
    while (groups.size() < (1u << 20)) groups += " AAAA";
    EXPECT_LE(best_of(groups, zero_bytes), 8 * best_of(groups, ordinary) + 0.05);
    EXPECT_EQ(redact_secrets_in(groups, zero_bytes), kRedacted);
    // A megabyte of break tags after base64 letters, each tag's quoted
    // value holding the next tag and none closed: each tag is read once,
    // not once for every tag whose reach it stands in.
    std::string tags;
    while (tags.size() < (1u << 20)) tags += "A<br a='A<br b=\"";
    EXPECT_LE(best_of(tags, ordinary), 8 * best_of(groups, ordinary) + 0.05);
    EXPECT_EQ(redact_secrets_in(tags, ordinary), tags);
}

// An error quotes at most a bounded part of a reply: redacted first, over
// a window past the cut, then cut before any stretch taken out, with the
// count of the bytes left out.
TEST(SecretRedaction, QuotesABoundedPartOfALongText) {
    const std::string key = "quote+key/7d1e0a=Qk";
    remember_secret(key);
    // Short: whole, redacted, no note.
    EXPECT_EQ(quoted_outside_text("bad " + key, 100), "bad <redacted>");
    EXPECT_EQ(quoted_outside_text(std::string(100, 'a'), 100), std::string(100, 'a'));
    // Long: cut, counted with separators of thousands.
    const std::string big = std::string(10'485'760, 'x');
    EXPECT_EQ(quoted_outside_text(big), std::string(kQuotedReplyBytes, 'x') + "\u2026 (10,420,224 more bytes)");
    EXPECT_EQ(quoted_outside_text(big, 10, 5), "xxxxxxxxxx\u2026 (10,485,755 more bytes)");
    // A credential through the cut, raw or encoded twice: no first part of
    // it is left; the cut falls before it.
    for (const std::string& form : {key, std::string("quote%252Bkey%252F7d1e0a%253DQk")}) {
        for (std::size_t at : {90u, 95u, 99u, 100u}) {
            const std::string text = std::string(at, 'y') + form + std::string(1000, 'z');
            const std::string got = quoted_outside_text(text, 100);
            const std::size_t kept = std::min<std::size_t>(at, 100);
            EXPECT_EQ(got.substr(0, kept), std::string(kept, 'y')) << form << " at " << at;
            EXPECT_EQ(got.find("quote"), std::string::npos) << got;
            EXPECT_NE(got.find(fmt::format("\u2026 (1,{:03} more bytes)", text.size() - kept - 1000)), std::string::npos)
                << got;
        }
    }
    // Between two characters of UTF-8.
    EXPECT_EQ(quoted_outside_text("ab\xc3\xa9" "cd", 3), "ab\u2026 (4 more bytes)");
}

// A JSON text of the user's own (a file of theirs) is quoted as it is in
// the errors about it, even where it reads like a key; a reply's text has
// the credentials taken out.
TEST(SecretRedaction, JsonErrorsQuoteTheUsersOwnTextAsItIs) {
    const std::string key = "json-own-key-5f1e2d";
    remember_secret(key);
    const std::string text = "{\"a\": \"" + key;
    auto outside = parse_json(text);
    auto own = parse_json(text, JsonSource::Own);
    ASSERT_FALSE(outside.ok());
    ASSERT_FALSE(own.ok());
    EXPECT_EQ(outside.error().display().find(key), std::string::npos) << outside.error().display();
    EXPECT_NE(outside.error().display().find(kRedacted), std::string::npos) << outside.error().display();
    EXPECT_NE(own.error().display().find(key), std::string::npos) << own.error().display();
    EXPECT_EQ(describe_json_value(Json(key), JsonSource::Own), "string \"" + key + "\"");
    EXPECT_EQ(describe_json_value(Json(key)), "string \"<redacted>\"");
}

// Once remembered, a credential leaves the text that comes from outside;
// nothing else is touched: shown text only has its controls escaped.
TEST(SecretRedaction, RememberedSecretsLeaveOutsideTextOnly) {
    const std::string pw = "ch-p4ssw0rd-remembered-here";
    EXPECT_EQ(redact_outside_text("Code: 516 " + pw), "Code: 516 " + pw);
    remember_secret(pw);
    remember_secret(pw);
    remember_secret("");
    EXPECT_EQ(redact_outside_text("Code: 516 " + pw), "Code: 516 <redacted>");
    EXPECT_EQ(redact_outside_text("Code: 516 ch-p4ssw0rd%2Dremembered-here"), "Code: 516 <redacted>");
    EXPECT_EQ(visible_text("run " + pw + "\x1b[2J"), "run " + pw + "\\x1b[2J");
}

}  // namespace
}  // namespace velmora
