// The passwords of URLs in a text, "scheme://user:password@host": in the
// strings the walk meets and in the report itself.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/ref.hpp"

namespace tolvenarch::masking {

// True when text[start:end] holds only '*' (a masked value) or nothing.
bool all_stars(PyObject* text, Py_ssize_t start, Py_ssize_t end);

// The passwords of the URLs in a str, as SQLAlchemy's make_url reads one:
// after "://", the user part ends at the first ':' (no '/' before it), and
// the password runs from there to the first '@' after it, whatever stands
// between. Every "://" is tried, so a URL within a URL is read too. Each
// search goes on from where the last one stopped: a pass over a text costs
// its length, however many markers it holds.
class UrlPasswords {
public:
    explicit UrlPasswords(PyObject* text);

    // The next password, skipping empty ones and those already masked:
    // true with text[start:end] the password, false when there is none.
    // Never fails.
    bool next(Py_ssize_t& start, Py_ssize_t& end);

private:
    Py_ssize_t find(Py_ssize_t from, bool (*wanted)(Py_UCS4)) const;

    PyObject* text_;
    int kind_;
    const void* data_;
    Py_ssize_t n_;
    Py_ssize_t pos_ = 0;         // where the next "://" is looked for
    Py_ssize_t separator_ = -1;  // the last ':' or '/' found
    Py_ssize_t at_ = -1;         // the last '@' found
};

// A password as make_url gives it: its %XX escapes decoded as UTF-8 (bad
// bytes replaced), as urllib's unquote does. A new reference; the password
// itself when it holds no '%'.
Ref unquoted(PyObject* password);

// False when the str `text` certainly holds no URL password: too short for
// the shortest, "://:p@", or ASCII without an '@'. The walk meets thousands
// of names (of tables, columns, fields), which this settles inline.
inline bool may_hold_url_password(PyObject* text)
{
    auto n = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
    if (n < 6) {
        return false;
    }
    if (!PyUnicode_IS_COMPACT_ASCII(text)) {
        return true;
    }
    const auto* data = static_cast<const unsigned char*>(PyUnicode_DATA(text));
    if (n > 64) {
        return std::memchr(data, '@', n) != nullptr;
    }
    // Eight characters at a time, the last word overlapping the one before
    // it; no byte outside the text is read.
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t at = ones * '@';
    auto holds_at = [](std::uint64_t word) {
        word ^= at;
        return ((word - ones) & ~word & (ones << 7)) != 0;
    };
    if (n < 8) {
        std::uint32_t head = 0;
        std::uint32_t tail = 0;
        std::memcpy(&head, data, 4);
        std::memcpy(&tail, data + n - 4, 4);
        return holds_at((std::uint64_t{head} << 32) | tail);
    }
    std::uint64_t word = 0;
    for (size_t i = 0; i + 8 < n; i += 8) {
        std::memcpy(&word, data + i, 8);
        if (holds_at(word)) {
            return true;
        }
    }
    std::memcpy(&word, data + n - 8, 8);
    return holds_at(word);
}

}  // namespace tolvenarch::masking
