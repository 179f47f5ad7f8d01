// The report of an agent: the walk for secrets, then the agent's string form
// masked, or, when the walk could not finish, a short form that gives away
// nothing unchecked. C++ allocation failures end here as MemoryError.
#include "masking/report.hpp"

#include <new>

#include "core/state.hpp"
#include "masking/text.hpp"
#include "masking/walk.hpp"

namespace tolvenarch::masking {

namespace {

// What stands for an agent too large to check: its type and, when its
// instance dictionary holds a plain string under "name", that name. Both go
// through the masking of what the walk did find.
Ref withheld_form(PyObject* agent, PyObject* found)
{
    Ref type_name = Ref::consume(PyType_GetQualName(Py_TYPE(agent)));
    if (!type_name) {
        return type_name;
    }
    PyObject* name = nullptr;
    Ref dict;
    if (Py_TYPE(agent)->tp_dictoffset != 0) {
        dict = Ref::consume(PyObject_GenericGetDict(agent, nullptr));
        if (!dict) {
            return dict;
        }
        name = PyDict_GetItemWithError(dict.get(), str::name_field.get());
        if (name == nullptr && PyErr_Occurred()) {
            return Ref();
        }
        if (name != nullptr && !PyUnicode_CheckExact(name)) {
            name = nullptr;
        }
    }
    Ref text =
        Ref::consume(name != nullptr ? PyUnicode_FromFormat("%U(name=%R)\n%U", type_name.get(),
                                                            name, str::msg_report_withheld.get())
                                     : PyUnicode_FromFormat("%U\n%U", type_name.get(),
                                                            str::msg_report_withheld.get()));
    if (!text) {
        return text;
    }
    return mask(text.get(), found);
}

int masked_form_or_throw(std::span<PyObject* const> roots, PyObject* agent, Ref& out)
{
    bool complete = true;
    Ref found = collect(roots, complete);
    if (!found) {
        return -1;
    }
    if (!complete) {
        out = withheld_form(agent, found.get());
        return out ? 1 : -1;
    }
    if (PyList_GET_SIZE(found.get()) == 0) {
        return 0;
    }
    Ref text = Ref::consume(PyObject_Str(agent));
    if (!text) {
        return -1;
    }
    out = mask(text.get(), found.get());
    return out ? 1 : -1;
}

}  // namespace

int masked_form(std::span<PyObject* const> roots, PyObject* agent, Ref& out)
{
    try {
        return masked_form_or_throw(roots, agent, out);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

}  // namespace tolvenarch::masking
