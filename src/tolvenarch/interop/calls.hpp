// The call that the secret walk makes of a value's get_secret_value.
#pragma once

#include "core/ref.hpp"

namespace tolvenarch::runtime {

// Calls `callable` with no argument (arg null) or one positional argument.
inline Ref call_positional(PyObject* callable, PyObject* arg = nullptr)
{
    return Ref::consume(arg == nullptr ? PyObject_CallNoArgs(callable)
                                       : PyObject_CallOneArg(callable, arg));
}

}  // namespace tolvenarch::runtime
