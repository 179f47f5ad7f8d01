// The passwords of URLs in a text, "scheme://user:password@host": in the
// strings the walk meets and in the report itself.
#pragma once

#include <cstring>

#include "core/ref.hpp"

namespace tolvenarch::agent::secrets {

// True when text[start:end] holds only '*' (a masked value) or nothing.
bool all_stars(PyObject* text, Py_ssize_t start, Py_ssize_t end);

// Looks for the next password at or after `pos`, skipping empty ones and
// those already masked. Returns true with text[start:end] the password and
// `pos` past it, false when there is none. Never fails.
bool next_url_password(PyObject* text, Py_ssize_t& pos, Py_ssize_t& start, Py_ssize_t& end);

// False when `text` certainly holds no URL: an ASCII text without ':'. The
// walk meets thousands of names (tables, columns) that this settles inline.
inline bool may_hold_url(PyObject* text)
{
    if (!PyUnicode_IS_COMPACT_ASCII(text)) {
        return true;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    return n >= 3 && std::memchr(PyUnicode_DATA(text), ':', static_cast<size_t>(n)) != nullptr;
}

}  // namespace tolvenarch::agent::secrets
