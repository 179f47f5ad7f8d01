// Names and attributes as the module's bodies read and write them: global
// and builtin lookup with the interpreter's NameError, attribute reads and
// writes under constant names, quiet lookup. Each returns its result or an
// empty Ref (or -1) with an exception set.
#pragma once

#include "core/ref.hpp"
#include "core/state.hpp"

namespace tolvenarch::runtime {

// The name bound in the module namespace, else in the builtins module;
// NameError "name '%U' is not defined" when in neither.
Ref lookup_global(const Constant& name);

// The attribute `name` of the builtins module; NameError as above when it
// has none.
Ref lookup_builtin(const Constant& name);

// obj.name under a constant name. A failed read's AttributeError carries the
// object and the name, as PyObject_GetAttr gives them.
inline Ref get_attr(PyObject* obj, const Constant& name)
{
    return Ref::consume(PyObject_GetAttr(obj, name.get()));
}

// obj.name = value under a constant name.
inline int set_attr(PyObject* obj, const Constant& name, PyObject* value)
{
    return PyObject_SetAttr(obj, name.get(), value);
}

// Sets mapping[key] under a constant key: an exact dict by insertion with
// the key's stored hash, any other mapping by item assignment.
inline int insert(PyObject* mapping, const Constant& key, PyObject* value)
{
    if (!PyDict_CheckExact(mapping)) {
        return PyObject_SetItem(mapping, key.get(), value);
    }
#if PY_VERSION_HEX < 0x030D0000
    // The hash is computed once at import; no public 3.12 call takes it.
    return _PyDict_SetItem_KnownHash(mapping, key.get(), value, key.hash);
#else
    // Built for another version only to test the version warning.
    return PyDict_SetItem(mapping, key.get(), value);
#endif
}

// Reads obj.name. Returns 1 with `out` set, 0 with no exception when the
// attribute is missing, -1 on any other failure.
int lookup_attr_quiet(PyObject* obj, PyObject* name, Ref& out);

}  // namespace tolvenarch::runtime
