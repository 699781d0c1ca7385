#include "basics/base64.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Each byte string in the four forms the encoder writes.
struct Vector {
    std::string bytes, standard, standard_bare, url_safe, url_safe_bare;
};

const Vector kVectors[] = {
    {"", "", "", "", ""},
    {"f", "Zg==", "Zg", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
    // The two letters the alphabets differ in.
    {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
    {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
    {std::string("\0\x10\x83", 3), "ABCD", "ABCD", "ABCD", "ABCD"},
};

TEST(Base64, KnownVectorsInEveryForm) {
    for (const Vector& v : kVectors) {
        EXPECT_EQ(base64_encode(v.bytes, Base64Alphabet::Standard, Base64Padding::Padded), v.standard);
        EXPECT_EQ(base64_encode(v.bytes, Base64Alphabet::Standard, Base64Padding::Bare), v.standard_bare);
        EXPECT_EQ(base64_encode(v.bytes, Base64Alphabet::UrlSafe, Base64Padding::Padded), v.url_safe);
        EXPECT_EQ(base64_encode(v.bytes, Base64Alphabet::UrlSafe, Base64Padding::Bare), v.url_safe_bare);
        EXPECT_EQ(base64_encode(v.bytes), v.standard) << "the default is the standard, padded form";
        EXPECT_EQ(base64_decode_strict(v.standard), v.bytes) << v.standard;
        for (const std::string& form : {v.standard, v.standard_bare, v.url_safe, v.url_safe_bare})
            EXPECT_EQ(base64_decode_lenient(form), v.bytes) << form;
    }
}

TEST(Base64, StrictDecodeTakesOnlyTheStandardPaddedForm) {
    for (const char* bad : {
             "Zm8", "Zm9v=", "Zg",              // a length not a multiple of four
             "Z===", "Z=8=", "=m9v",            // "=" only as the last one or two letters
             "Zm=v", "Zg==Zg==", "Zm9v====",    // letters or more padding after padding
             "-_8=", "+_8=",                    // the URL-safe alphabet
             "Zm*v", "Zm9\n", "Zm9 ", "Zm8\r",  // a stray character
             // A bit set in the last letter that fills no byte: a second
             // spelling of "Zg==", "QQ==", "Zm8=" and of eight zero bytes.
             "Zh==", "QR==", "QT==", "Q/==", "Zm9=", "Zm/=", "AAAAAAAAAAB=", "AAAAAAAAAAD=",
         }) {
        EXPECT_FALSE(base64_decode_strict(bad)) << bad;
    }
    EXPECT_EQ(base64_decode_strict(""), "");
    EXPECT_EQ(base64_decode_strict("Zm8="), "fo");
    EXPECT_EQ(base64_decode_strict("QQ=="), "A");
    EXPECT_EQ(base64_decode_strict("AAAAAAAAAAA="), std::string(8, '\0'));
    // Every byte as the last of one and of two: the encoder's spelling is
    // taken back, each other last letter refused.
    for (int b = 0; b < 256; ++b) {
        for (const std::string& bytes : {std::string(1, static_cast<char>(b)), std::string{'x', static_cast<char>(b)}}) {
            const std::string encoded = base64_encode(bytes);
            EXPECT_EQ(base64_decode_strict(encoded), bytes) << encoded;
            const std::size_t last = encoded.find('=') - 1;
            const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            for (const char other : letters) {
                if (other == encoded[last]) continue;
                std::string spelled = encoded;
                spelled[last] = other;
                const auto got = base64_decode_strict(spelled);
                EXPECT_TRUE(!got || *got != bytes) << spelled;
            }
        }
    }
}

TEST(Base64, LenientDecodeSkipsPaddingAndLineEnds) {
    const struct {
        const char* text;
        std::string bytes;
    } taken[] = {
        {"Zm9v\nYmFy\r\n", "foobar"},
        {"\r\nZm9vYmFy", "foobar"},
        {"Zm=9v", "foo"},  // "=" skipped wherever it stands
        {"====", ""},
        {"+_8", "\xfb\xff"},  // the alphabets mixed
        {"Zg", "f"},
        {"Z", ""},  // six bits make no byte
        {"Zh", "f"},
    };
    for (const auto& t : taken) EXPECT_EQ(base64_decode_lenient(t.text), t.bytes) << t.text;
    for (const char* bad : {"Zm9v YmFy", "Zm9v\t", "Zm*v", "Zm9v.", "%3D", "\xc3\xa9"})
        EXPECT_FALSE(base64_decode_lenient(bad)) << bad;
}

TEST(Base64, LettersAreThoseOfEitherAlphabet) {
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_";
    for (int c = 0; c < 256; ++c) {
        const bool letter = letters.find(static_cast<char>(c)) != std::string::npos;
        EXPECT_EQ(base64_letter(static_cast<char>(c)), letter) << c;
        const bool skipped = c == '=' || c == '\n' || c == '\r';
        EXPECT_EQ(base64_decode_lenient(std::string(1, static_cast<char>(c))).has_value(), letter || skipped) << c;
    }
}

}  // namespace
}  // namespace velmora
