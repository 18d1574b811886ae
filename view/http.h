// The little HTTP/1.1 the live view speaks: reading a request's head, writing a short answer.
// Only what a page and its streams need: no bodies, no keep-alive.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fels::view {

struct HttpRequest {
    std::string_view method;
    std::string_view path;   // without the query
    std::string_view query;  // after '?'
    bool hasBody = false;    // a Transfer-Encoding, or a Content-Length other than 0
};

// Where the end of the head in `in` starts: the offset of its "\r\n\r\n" (or of a bare
// "\n\n"); npos while the head is not all there.
size_t httpHeadEnd(std::string_view in);

// Reads "METHOD TARGET HTTP/x" (the line may end in "\r"). False when it is malformed.
bool parseHttpRequestLine(std::string_view line, HttpRequest& out);

// Whether the header lines announce a body. Lines without a colon are skipped.
bool httpHeadersAnnounceBody(std::string_view headers);

// The request line and headers of `head` (the request up to its end, httpHeadEnd, and one
// byte more); false when malformed. The views point into `head`.
bool parseHttpRequest(std::string_view head, HttpRequest& out);

// A complete answer that ends the connection; `headOnly` leaves the body out (for HEAD), and
// `extra` is more header lines, each ending in "\r\n".
std::string httpResponse(int status, std::string_view reason, std::string_view type,
                         std::string_view body, bool headOnly, std::string_view extra = {});

}  // namespace fels::view
