// Building a str from pieces whose length the caller has already summed.
#pragma once

#include <span>

#include "core/ref.hpp"

namespace tolvenarch::runtime {

// Joins str pieces whose total length and widest character the caller has
// already summed.
Ref join_pieces(std::span<PyObject* const> pieces, Py_ssize_t total_length, Py_UCS4 max_char);

}  // namespace tolvenarch::runtime
