// The passwords of URLs in a text, "scheme://user:password@host": in the
// strings the walk meets and in the report itself.
#pragma once

#include "core/ref.hpp"

namespace tolvenarch::agent::secrets {

// True when text[start:end] holds only '*' (a masked value) or nothing.
bool all_stars(PyObject* text, Py_ssize_t start, Py_ssize_t end);

// Looks for the next password at or after `pos`, skipping empty ones and
// those already masked. Returns true with text[start:end] the password and
// `pos` past it, false when there is none. Never fails.
bool next_url_password(PyObject* text, Py_ssize_t& pos, Py_ssize_t& start, Py_ssize_t& end);

}  // namespace tolvenarch::agent::secrets
