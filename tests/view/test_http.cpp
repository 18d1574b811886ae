/*
 * Checks the text side of the HTTP code without opening a socket: requests go in as strings and
 * responses are compared as strings. A request takes two steps, first finding where its head ends,
 * then parsing only that much, so an incomplete head never reaches the parser.
 */
#include "view/http.h"

#include <gtest/gtest.h>

#include <string>

namespace fels::view {
namespace {

TEST(HttpRequest, TheRequestLineAndWhetherABodyIsAnnounced) {
    struct Case {
        std::string in;  // what arrived
        bool whole;      // the head is all there
        // Compared only when `whole` is true; the strings and `body` below count only when this is
        // true as well.
        bool ok;
        const char* method;
        const char* path;
        // What follows the '?', which itself belongs to neither part: "/seen?0123abcd" gives
        // "/seen" and "0123abcd".
        const char* query;
        // Set by the headers alone: the "content-length : 5" case expects true though no body
        // bytes follow.
        bool body;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, true, "GET", "/", "", false},
        {"GET /seen?0123abcd HTTP/1.1\r\n\r\n", true, true, "GET", "/seen", "0123abcd", false},
        {"HEAD /?frame=3 HTTP/1.0\nContent-Length: 0\n\n", true, true, "HEAD", "/", "frame=3",
         false},
        {"GET / HTTP/1.1\r\nHost: x\r\n", false, false, "", "", "", false},
        // Smuggling shapes: any length but 0, any Transfer-Encoding, in any case or spacing.
        {"GET / HTTP/1.1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n", true, true,
         "GET", "/", "", true},
        {"GET / HTTP/1.1\r\ncontent-length : 5\r\n\r\n", true, true, "GET", "/", "", true},
        {"GET / HTTP/1.1\r\nContent-Length: 00\r\n\r\n", true, true, "GET", "/", "", true},
        {"GET / HTTP/1.1\r\nTRANSFER-ENCODING:\tidentity\r\n\r\n", true, true, "GET", "/", "",
         true},
        {"GET / HTTP/1.1\r\nX-Content-Length: 5\r\nno colon here\r\n\r\n", true, true, "GET", "/",
         "", false},
        // Malformed request lines.
        {"BREW\r\n\r\n", true, false, "", "", "", false},
        {"GET  / HTTP/1.1\r\n\r\n", true, false, "", "", "", false},
        {"GET / FTP/1.0\r\n\r\n", true, false, "", "", "", false},
        {"GET /\r\n\r\n", true, false, "", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const size_t end = httpHeadEnd(c.in);
        ASSERT_EQ(end != std::string::npos, c.whole);
        // Without this, `end + 1` would wrap from npos to 0 and the parser would get an empty
        // head.
        if (!c.whole) continue;
        HttpRequest r;
        ASSERT_EQ(parseHttpRequest(std::string_view(c.in).substr(0, end + 1), r), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.query, c.query);
        EXPECT_EQ(r.hasBody, c.body);
    }
}

TEST(HttpRequest, AnAnswerEndsItsConnectionAndHeadLeavesTheBodyOut) {
    // The extra header brings its own line break, since the blank line that ends the head follows
    // it directly.
    const std::string get = httpResponse(503, "Service Unavailable", "text/plain", "full\n", false,
                                         "Retry-After: 2\r\n");
    EXPECT_EQ(get,
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
              "Content-Length: 5\r\nCache-Control: no-cache\r\nConnection: close\r\n"
              "Retry-After: 2\r\n\r\nfull\n");
    const std::string head = httpResponse(200, "OK", "text/html", "<p>", true);
    // The length still counts the 3 bytes of "<p>", although they are not sent.
    EXPECT_NE(head.find("Content-Length: 3\r\n"), std::string::npos);
    // Ending on the blank line shows that nothing follows the head.
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

}  // namespace
}  // namespace fels::view
