// Calls into Python objects made without the intermediate objects of the
// general protocol. Each returns the result, or an empty Ref with an
// exception set.
#pragma once

#include "core/ref.hpp"

namespace tolvenarch::runtime {

// Calls `callable` with no argument (arg null) or one positional argument.
// A bound method is unpacked so that no intermediate call is made.
Ref call_positional(PyObject* callable, PyObject* arg = nullptr);

// Calls `callable(*args, **kwargs)`; kwargs may be null.
Ref call_tuple(PyObject* callable, PyObject* args, PyObject* kwargs = nullptr);

}  // namespace tolvenarch::runtime
