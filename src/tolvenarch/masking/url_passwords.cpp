// The scanner of URL passwords. Most strings the walk meets are short names
// without "://", so the marker is looked for inline (memchr for one-byte
// text) rather than through a general search.
#include "masking/url_passwords.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace tolvenarch::masking {

namespace {

bool is_separator(Py_UCS4 c)
{
    return c == ':' || c == '/';
}
bool is_at(Py_UCS4 c)
{
    return c == '@';
}

int hex_value(Py_UCS4 c)
{
    if (c >= '0' && c <= '9') {
        return static_cast<int>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<int>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<int>(c - 'A' + 10);
    }
    return -1;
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

UrlPasswords::UrlPasswords(PyObject* text)
    : text_(text), kind_(PyUnicode_KIND(text)), data_(PyUnicode_DATA(text)),
      n_(PyUnicode_GET_LENGTH(text))
{
}

// The first wanted character at or after `from`, or n_.
Py_ssize_t UrlPasswords::find(Py_ssize_t from, bool (*wanted)(Py_UCS4)) const
{
    for (; from < n_; ++from) {
        if (wanted(PyUnicode_READ(kind_, data_, from))) {
            return from;
        }
    }
    return n_;
}

bool UrlPasswords::next(Py_ssize_t& start, Py_ssize_t& end)
{
    while (pos_ < n_) {
        Py_ssize_t marker = find_marker(kind_, data_, pos_, n_);
        if (marker < 0) {
            pos_ = n_;
            return false;
        }
        pos_ = marker + 1;
        // Both searches start further on at each marker: a result found
        // before still holds while it lies at or after the new start.
        Py_ssize_t userinfo = marker + 3;
        if (separator_ < userinfo) {
            separator_ = find(userinfo, is_separator);
        }
        Py_ssize_t colon = separator_;
        if (colon == n_ || PyUnicode_READ(kind_, data_, colon) != ':') {
            continue;
        }
        if (at_ <= colon) {
            at_ = find(colon + 1, is_at);
        }
        if (at_ < n_ && at_ > colon + 1 && !all_stars(text_, colon + 1, at_)) {
            start = colon + 1;
            end = at_;
            return true;
        }
    }
    return false;
}

Ref unquoted(PyObject* password)
{
    Py_ssize_t n = PyUnicode_GET_LENGTH(password);
    Py_ssize_t percent = PyUnicode_FindChar(password, '%', 0, n, 1);
    if (percent < 0) {
        return percent == -1 ? Ref::retain(password) : Ref();
    }
    int kind = PyUnicode_KIND(password);
    const void* data = PyUnicode_DATA(password);
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<size_t>(n));
    std::string bytes;
    // Each run of ASCII is decoded by itself; other characters stay.
    auto flush = [&]() {
        if (bytes.empty()) {
            return true;
        }
        Ref run = Ref::consume(
            PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
        if (!run) {
            return false;
        }
        for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(run.get()); ++i) {
            out.push_back(PyUnicode_READ_CHAR(run.get(), i));
        }
        bytes.clear();
        return true;
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0x80) {
            if (!flush()) {
                return Ref();
            }
            out.push_back(c);
            continue;
        }
        int high = -1;
        int low = -1;
        if (c == '%' && i + 2 < n) {
            high = hex_value(PyUnicode_READ(kind, data, i + 1));
            low = hex_value(PyUnicode_READ(kind, data, i + 2));
        }
        if (high >= 0 && low >= 0) {
            bytes.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            bytes.push_back(static_cast<char>(c));
        }
    }
    if (!flush()) {
        return Ref();
    }
    return Ref::consume(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                                  static_cast<Py_ssize_t>(out.size())));
}

}  // namespace tolvenarch::masking
