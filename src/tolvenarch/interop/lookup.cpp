#include "interop/lookup.hpp"

namespace tolvenarch::runtime {

void add_attribute_error_context(PyObject* obj, PyObject* name)
{
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return;
    }
    Ref raised = Ref::consume(PyErr_GetRaisedException());
    if (PyErr_GivenExceptionMatches(raised.get(), PyExc_AttributeError)) {
        auto* error = reinterpret_cast<PyAttributeErrorObject*>(raised.get());
        if (error->name == nullptr && error->obj == nullptr) {
            if (PyObject_SetAttr(raised.get(), str::name_field.get(), name) < 0 ||
                PyObject_SetAttr(raised.get(), str::obj.get(), obj) < 0) {
                return;
            }
        }
    }
    PyErr_SetRaisedException(raised.release());
}

Ref lookup_global(const Constant& name)
{
    PyObject* value = _PyDict_GetItem_KnownHash(state.module_dict.get(), name.get(), name.hash);
    if (value != nullptr) {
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
    if (found == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    }
    return builtin;
}

int lookup_attr_quiet(PyObject* obj, PyObject* name, Ref& out)
{
    if (Py_TYPE(obj)->tp_getattro == PyObject_GenericGetAttr) {
        out = Ref::consume(_PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1));
        if (out) {
            return 1;
        }
        return PyErr_Occurred() ? -1 : 0;
    }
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
