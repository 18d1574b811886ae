/*
 * Reads the head of an HTTP request and builds complete answers, all on strings, with no socket in
 * sight. A caller finds the end of the head with httpHeadEnd and passes the head to
 * parseHttpRequest, which splits off the request line and looks through the headers for signs of a
 * body. The parsed fields are views, so the text they were read from must outlive them.
 */
#include "view/http.h"

#include <algorithm>
#include <cctype>

namespace fels::view {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from `b` as `a`
    // has. The casts are needed because tolower is undefined for negative values other than EOF.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

size_t httpHeadEnd(std::string_view in) {
    // npos is the largest size_t, so min picks the earlier ending, or npos when neither is there.
    return std::min(in.find("\r\n\r\n"), in.find("\n\n"));
}

bool parseHttpRequestLine(std::string_view line, HttpRequest& out) {
    line = trim(line);
    const size_t sp1 = line.find(' ');
    // Without a first space the second search is skipped, since npos + 1 would wrap round to 0.
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // rfind from position 0 can match only at the start, so this is a prefix test. `out` is not
    // touched before the line has passed the checks.
    if (line.substr(sp2 + 1).rfind("HTTP/", 0) != 0 || target.empty()) return false;
    out.method = line.substr(0, sp1);
    const size_t question = target.find('?');
    // "/live?x=1" gives the path "/live" and the query "x=1"; without a '?' the path is the whole
    // target.
    out.path = target.substr(0, question);
    out.query =
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    return true;
}

bool httpHeadersAnnounceBody(std::string_view headers) {
    bool body = false;
    while (!headers.empty()) {
        const size_t end = headers.find('\n');
        const std::string_view header = headers.substr(0, end);
        // Moves on before the line is looked at, so that skipping a line without a colon cannot
        // loop for ever.
        headers = end == std::string_view::npos ? std::string_view{} : headers.substr(end + 1);
        const size_t colon = header.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim(header.substr(0, colon));
        const std::string_view value = trim(header.substr(colon + 1));
        if (equalsIgnoringCase(name, "Transfer-Encoding")) body = true;
        if (equalsIgnoringCase(name, "Content-Length") && value != "0") body = true;
    }
    return body;
}

bool parseHttpRequest(std::string_view head, HttpRequest& out) {
    const size_t lineEnd = head.find('\n');
    if (!parseHttpRequestLine(head.substr(0, lineEnd), out)) return false;
    out.hasBody =
        lineEnd != std::string_view::npos && httpHeadersAnnounceBody(head.substr(lineEnd + 1));
    return true;
}

std::string httpResponse(int status, std::string_view reason, std::string_view type,
                         std::string_view body, bool headOnly, std::string_view extra) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    r += "Content-Type: " + std::string(type) + "\r\n";
    // Gives the body's size even when `headOnly` leaves the body out, as an answer to HEAD may.
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "Cache-Control: no-cache\r\nConnection: close\r\n";
    r += extra;
    r += "\r\n";
    if (!headOnly) r += body;
    return r;
}

}  // namespace fels::view
