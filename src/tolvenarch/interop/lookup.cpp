/*
 * Resolves a name in the module's dict first and the builtins second, raising NameError only when
 * both plainly miss; any other failure keeps its own exception.
 */
#include "interop/lookup.hpp"

namespace tolvenarch::runtime {

Ref lookup_global(const Constant& name)
{
    // The hash is computed once at import; no public 3.12 call takes it.
    PyObject* value = _PyDict_GetItem_KnownHash(state.module_dict.get(), name.get(), name.hash);
    if (value != nullptr) {
        // The dict lends its reference, so the result takes one of its own.
        return Ref::retain(value);
    }
    if (PyErr_Occurred()) {
        return Ref();
    }
    return lookup_builtin(name);
}

Ref lookup_builtin(const Constant& name)
{
    Ref builtin;
    int found = lookup_attr_quiet(state.builtins.get(), name.get(), builtin);
    // On -1 the exception already set must survive.
    if (found == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    }
    return builtin;
}

int lookup_attr_quiet(PyObject* obj, PyObject* name, Ref& out)
{
    out = Ref::consume(PyObject_GetAttr(obj, name));
    if (out) {
        return 1;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

}  // namespace tolvenarch::runtime
