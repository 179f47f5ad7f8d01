#include "interop/calls.hpp"

namespace tolvenarch::runtime {

namespace {

constexpr const char recursion_where[] = " while calling a Python object";

// Turns a direct call's result into the host's protocol: a result, or null
// with an exception set.
PyObject* checked_result(PyObject* result)
{
    if (result == nullptr && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    }
    return result;
}

// Calls a built-in whose convention takes no argument or exactly one
// straight through its C entry. Returns false when the callee is not such a
// built-in, leaving `result` untouched.
bool call_builtin_directly(PyObject* callable, PyObject* arg, Ref& result)
{
    if (!PyCFunction_Check(callable)) {
        return false;
    }
    int flags = PyCFunction_GET_FLAGS(callable);
    bool fits = arg == nullptr ? (flags & METH_NOARGS) != 0 : (flags & METH_O) != 0;
    if (!fits) {
        return false;
    }
    PyCFunction meth = PyCFunction_GET_FUNCTION(callable);
    PyObject* self = PyCFunction_GET_SELF(callable);
    if (Py_EnterRecursiveCall(recursion_where)) {
        result = Ref();
        return true;
    }
    PyObject* out = meth(self, arg);
    Py_LeaveRecursiveCall();
    result = Ref::consume(checked_result(out));
    return true;
}

}  // namespace

Ref call_positional(PyObject* callable, PyObject* arg)
{
    // A slot in front of the arguments lets the callee prepend its own self.
    PyObject* argv[3] = {nullptr, arg, nullptr};
    size_t nargs = arg != nullptr ? 1 : 0;
    if (PyMethod_Check(callable)) {
        argv[0] = PyMethod_GET_SELF(callable);
        argv[1] = arg;
        PyObject* function = PyMethod_GET_FUNCTION(callable);
        return Ref::consume(PyObject_Vectorcall(function, argv, nargs + 1, nullptr));
    }
    Ref result;
    if (call_builtin_directly(callable, arg, result)) {
        return result;
    }
    return Ref::consume(
        PyObject_Vectorcall(callable, argv + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref call_tuple(PyObject* callable, PyObject* args, PyObject* kwargs)
{
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (call == nullptr) {
        return Ref::consume(PyObject_Call(callable, args, kwargs));
    }
    if (Py_EnterRecursiveCall(recursion_where)) {
        return Ref();
    }
    PyObject* result = call(callable, args, kwargs);
    Py_LeaveRecursiveCall();
    return Ref::consume(checked_result(result));
}

}  // namespace tolvenarch::runtime
