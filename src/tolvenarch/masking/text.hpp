// Masking a text: every secret the walk found, in each form in which it can
// show, and the password of every URL.
#pragma once

#include "core/ref.hpp"

namespace tolvenarch::masking {

// Secrets shorter than this, and secrets of letters only, are masked only
// where they stand delimited ('pw', "pw", :pw@), so that a password that is
// also a word does not mangle the text.
inline constexpr Py_ssize_t min_plain_length = 8;

// `text` with every secret of `found` (a list of str, as collect gives it)
// and every URL password masked, or null with an exception set. May throw
// std::bad_alloc.
Ref mask(PyObject* text, PyObject* found);

}  // namespace tolvenarch::masking
