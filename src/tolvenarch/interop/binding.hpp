// Argument binding: one routine, driven by each method's record, matches a
// vectorcall's positional and keyword arguments to the method's parameters
// with the interpreter's own TypeError texts; and the entry that every method
// enters through.
#pragma once

#include <array>

#include "core/ref.hpp"
#include "interop/method_object.hpp"
#include "interop/method_record.hpp"

namespace tolvenarch::runtime {

// Room for the bound arguments when binding has to place them.
using BoundArguments = std::array<PyObject*, max_parameters>;

// The bound arguments as a body reads them, borrowed, indexed by parameter:
// self first.
using Arguments = PyObject* const*;

// Fills values[0 .. record.parameters) with borrowed references to the bound
// arguments. On failure sets the TypeError (or the lookup's exception), adds
// the traceback entry at record.line and returns -1.
int bind_arguments(const MethodRecord& record, PyObject* method, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, BoundArguments& values);

// A method body: runs with the arguments bound, returns its result or null
// with an exception set and its traceback entry added.
using MethodBody = PyObject* (*)(Arguments values);

// The C entry of a method: binds by the record, then runs the body.
template <const MethodRecord& record, MethodBody body>
PyObject* method_entry(PyObject* method, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept
{
    // Every parameter given by position: the caller's vector is the binding.
    if (kwnames == nullptr && nargs == record.parameters) {
        return body(args);
    }
    BoundArguments values;
    if (bind_arguments(record, method, args, nargs, kwnames, values) < 0) {
        return nullptr;
    }
    return body(values.data());
}

// The method definition of a record: the entry above, fast call with keywords.
template <const MethodRecord& record, MethodBody body>
PyMethodDef method_def(const char* name)
{
    return {name, (PyCFunction)(void (*)(void))method_entry<record, body>,
            METH_FASTCALL | METH_KEYWORDS, nullptr};
}

}  // namespace tolvenarch::runtime
