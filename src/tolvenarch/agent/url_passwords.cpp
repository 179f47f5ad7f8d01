// The scanner of URL passwords. Most strings the walk meets are short names
// without "://", so the marker is looked for inline (memchr for one-byte
// text) rather than through a general search.
#include "agent/url_passwords.hpp"

#include <algorithm>
#include <cstring>

namespace tolvenarch::agent::secrets {

namespace {

// Characters that cannot stand in a URL's user information: where they
// come, the URL (or what looked like one) has ended.
bool ends_userinfo(Py_UCS4 c)
{
    switch (c) {
    case '/': case '?': case '#': case '\'': case '"': case '<': case '>': case ',':
    case '(': case ')': case '[': case ']': case '{': case '}': case '\\':
        return true;
    default:
        return Py_UNICODE_ISSPACE(c);
    }
}

// Where the next "://" at or after `pos` starts, or -1.
Py_ssize_t find_marker(int kind, const void* data, Py_ssize_t pos, Py_ssize_t n)
{
    if (kind == PyUnicode_1BYTE_KIND) {
        const auto* text = static_cast<const unsigned char*>(data);
        while (pos + 3 <= n) {
            const void* hit = std::memchr(text + pos, ':', static_cast<size_t>(n - 2 - pos));
            if (hit == nullptr) {
                return -1;
            }
            Py_ssize_t colon = static_cast<const unsigned char*>(hit) - text;
            if (text[colon + 1] == '/' && text[colon + 2] == '/') {
                return colon;
            }
            pos = colon + 1;
        }
        return -1;
    }
    for (; pos + 3 <= n; ++pos) {
        if (PyUnicode_READ(kind, data, pos) == ':' && PyUnicode_READ(kind, data, pos + 1) == '/' &&
            PyUnicode_READ(kind, data, pos + 2) == '/') {
            return pos;
        }
    }
    return -1;
}

}  // namespace

bool all_stars(PyObject* text, Py_ssize_t start, Py_ssize_t end)
{
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = start; i < end; ++i) {
        if (PyUnicode_READ(kind, data, i) != '*') {
            return false;
        }
    }
    return true;
}

bool next_url_password(PyObject* text, Py_ssize_t& pos, Py_ssize_t& start, Py_ssize_t& end)
{
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    while (pos < n) {
        Py_ssize_t marker = find_marker(kind, data, pos, n);
        if (marker < 0) {
            pos = n;
            return false;
        }
        Py_ssize_t userinfo = marker + 3;
        Py_ssize_t colon = -1;
        Py_ssize_t k = userinfo;
        bool at = false;
        for (; k < n; ++k) {
            Py_UCS4 c = PyUnicode_READ(kind, data, k);
            if (c == '@') {
                at = true;
                break;
            }
            if (c == ':') {
                if (colon < 0) {
                    colon = k;
                }
            } else if (ends_userinfo(c)) {
                break;
            }
        }
        pos = std::max(k, userinfo);
        if (at && colon >= 0 && k > colon + 1 && !all_stars(text, colon + 1, k)) {
            start = colon + 1;
            end = k;
            return true;
        }
    }
    return false;
}

}  // namespace tolvenarch::agent::secrets
