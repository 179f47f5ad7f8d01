/*
 * Allocates the result string once at its final size, then copies each piece in at a running
 * character position, so no intermediate strings are built.
 */
#include "interop/text.hpp"

#include <cstring>

namespace tolvenarch::runtime {

Ref join_pieces(std::span<PyObject* const> pieces, Py_ssize_t total_length, Py_UCS4 max_char)
{
    Ref joined = Ref::consume(PyUnicode_New(total_length, max_char));
    if (!joined) {
        return joined;
    }
    int kind = PyUnicode_KIND(joined.get());
    // Turns the bytes per character into a shift: kinds 1, 2 and 4 give 0, 1 and 2.
    int kind_shift = kind == PyUnicode_4BYTE_KIND ? 2 : kind - 1;
    char* data = static_cast<char*>(PyUnicode_DATA(joined.get()));
    Py_ssize_t position = 0;
    for (PyObject* piece : pieces) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(piece);
        if (length == 0) {
            continue;
        }
        if ((PY_SSIZE_T_MAX >> kind_shift) - length < position) {
            PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
            return Ref();
        }
        // Equal widths allow a raw byte copy; a narrower piece has to be widened character by
        // character, which PyUnicode_CopyCharacters does.
        if (PyUnicode_KIND(piece) == kind) {
            std::memcpy(data + (position << kind_shift), PyUnicode_DATA(piece),
                        static_cast<size_t>(length << kind_shift));
        } else if (PyUnicode_CopyCharacters(joined.get(), position, piece, 0, length) < 0) {
            return Ref();
        }
        position += length;
    }
    return joined;
}

}  // namespace tolvenarch::runtime
