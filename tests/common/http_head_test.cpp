// The reading of a response head as curl hands it over a line at a time:
// what counts as a status, as blank around a name or value, and which heads
// offer a part of a body as the whole.
#include "net/http_head.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

ResponseHead read_head(const std::vector<std::string>& lines) {
    ResponseHead head;
    for (const auto& line : lines) head.take_line(line);
    return head;
}

TEST(HttpHead, AStatusIsOneHundredToNineHundredNinetyNineOrNone) {
    struct Case {
        std::string line;
        int status;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200},     {"HTTP/1.1 999 X\r\n", 999}, {"HTTP/1.1 100 Continue\r\n", 100},
        {"HTTP/1.1 012 X\r\n", 0},        {"HTTP/1.1 099 X\r\n", 0},   {"HTTP/1.1 000\r\n", 0},
        {"HTTP/1.1 20 OK\r\n", 0},        {"HTTP/1.1 2x0 OK\r\n", 0},  {"HTTP/2 404\r\n", 404},
    };
    for (const auto& c : cases) EXPECT_EQ(read_head({c.line}).status, c.status) << c.line;
}

// A bare CR at either end of a name or value is blank, as a space is: kept,
// "\rContent-Length" would match no name and "\r5" would be no number.
TEST(HttpHead, ABareCarriageReturnAtAnEndIsBlank) {
    const std::vector<std::string> lines[] = {
        {"HTTP/1.1 200 OK\r\n", "\rContent-Length: 5\r\n"},
        {"HTTP/1.1 200 OK\r\n", "Content-Length:\r5\r\n"},
        {"HTTP/1.1 200 OK\r\n", "Content-Length\r: 5\r\r\n"},
        {"HTTP/1.1 200 OK\r\n", " \t\rContent-Length \r:\r \t5 \r\n"},
    };
    for (const auto& l : lines) {
        const ResponseHead head = read_head(l);
        ASSERT_EQ(head.headers.size(), 1u) << l[1];
        EXPECT_EQ(head.headers[0].name, "Content-Length") << l[1];
        EXPECT_EQ(head.headers[0].value, "5") << l[1];
        EXPECT_EQ(announced_length(head.headers), 5u) << l[1];
    }
}

TEST(HttpHead, APartOfABodyIsNeverOfferedAsTheWhole) {
    struct Case {
        std::vector<std::string> lines;
        bool asked_range;
        std::string cause;  // empty: a whole reply
    };
    const Case cases[] = {
        {{"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n"}, false, ""},
        {{"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n", "content-length: 10\r\n"}, false, ""},
        {{"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n", "Content-Length: 5\r\n"}, false,
         "two different Content-Length headers"},
        {{"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n", "Content-Length: x\r\n"}, false,
         "two different Content-Length headers"},
        {{"HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 0-9/10\r\n"}, false,
         "a 206 Partial Content to a request for the whole file"},
        {{"HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 0-4/10\r\n"}, true, ""},
        {{"HTTP/1.1 200 OK\r\n", "Content-Range: bytes 0-9/10\r\n"}, false, ""},
        {{"HTTP/1.1 200 OK\r\n", "Content-Range: bytes 0-4/10\r\n"}, false, "a Content-Range that is not the whole file"},
        {{"HTTP/1.1 200 OK\r\n", "Content-Range: bytes 5-9/10\r\n"}, false, "a Content-Range that is not the whole file"},
        {{"HTTP/1.1 200 OK\r\n", "Content-Range: bytes 0-9/*\r\n"}, false, "a Content-Range that is not the whole file"},
        {{"HTTP/1.1 200 OK\r\n", "Content-Range: bytes */10\r\n"}, false, "a Content-Range that is not the whole file"},
        {{"HTTP/1.1 200 OK\r\n", "Content-Range: lines 0-9/10\r\n"}, false, "a Content-Range that is not the whole file"},
        // Not a body the caller keeps: its status is the answer.
        {{"HTTP/1.1 500 Oops\r\n", "Content-Length: 10\r\n", "Content-Length: 5\r\n"}, false, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines = c.lines;
        lines.push_back("\r\n");
        EXPECT_EQ(partial_reply_cause(read_head(lines), c.asked_range).value_or(""), c.cause) << c.lines[1];
    }
}

}  // namespace
}  // namespace velmora
