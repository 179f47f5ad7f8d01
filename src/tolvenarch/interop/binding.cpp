#include "interop/binding.hpp"

#include <cassert>
#include <cstring>

#include "interop/runtime.hpp"

namespace tolvenarch {
namespace {

constexpr Py_ssize_t not_found = -1;
constexpr Py_ssize_t lookup_failed = -2;

PyObject* param_name(const BindingSpec& spec, int i)
{
    return spec.params[i]->get();
}

PyObject* default_value(const BindingSpec& spec, MethodObject* method, int i)
{
    switch (spec.defaults[i]) {
    case Default::true_object:
        return Py_True;
    case Default::stored_0:
        // Empty only after the collector cleared an unreachable method.
        assert(method->n_stored > 0 && method->stored_defaults[0] != nullptr);
        if (method->n_stored > 0 && method->stored_defaults[0] != nullptr) {
            return method->stored_defaults[0];
        }
        return Py_None;
    case Default::none:
        break;
    }
    return Py_None;
}

// "exactly" when the counts agree, else "at least" below the required count
// and "at most" above the maximum; every count includes self.
void count_error(const BindingSpec& spec, Py_ssize_t given)
{
    const char* word;
    Py_ssize_t expected;
    if (spec.required == spec.maximum) {
        word = "exactly";
        expected = spec.required;
    } else if (given < spec.required) {
        word = "at least";
        expected = spec.required;
    } else {
        word = "at most";
        expected = spec.maximum;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 spec.name, word, expected, expected == 1 ? "" : "s", given);
}

// 1 equal, 0 not, -1 with an exception from the rich comparison.
int text_equal(PyObject* name, PyObject* key)
{
    if (PyUnicode_CheckExact(name) && PyUnicode_CheckExact(key)) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(name);
        if (length != PyUnicode_GET_LENGTH(key)) {
            return 0;
        }
        Py_hash_t name_hash = reinterpret_cast<PyASCIIObject*>(name)->hash;
        Py_hash_t key_hash = reinterpret_cast<PyASCIIObject*>(key)->hash;
        if (name_hash != -1 && key_hash != -1 && name_hash != key_hash) {
            return 0;
        }
        int kind = PyUnicode_KIND(name);
        if (kind != PyUnicode_KIND(key)) {
            return 0;
        }
        return std::memcmp(PyUnicode_DATA(name), PyUnicode_DATA(key),
                           static_cast<size_t>(length) * static_cast<size_t>(kind)) == 0;
    }
    return PyObject_RichCompareBool(key, name, Py_EQ);
}

// Index of `name` among the keyword names: identity first, then text.
Py_ssize_t find_keyword(PyObject* kwnames, PyObject* name)
{
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < count; ++j) {
        if (PyTuple_GET_ITEM(kwnames, j) == name) {
            return j;
        }
    }
    for (Py_ssize_t j = 0; j < count; ++j) {
        int eq = text_equal(name, PyTuple_GET_ITEM(kwnames, j));
        if (eq < 0) {
            return lookup_failed;
        }
        if (eq) {
            return j;
        }
    }
    return not_found;
}

// 1 when both have the same length and text, 0 when not, -1 on failure.
int same_text(PyObject* name, PyObject* key)
{
    if (PyUnicode_GET_LENGTH(name) != PyUnicode_GET_LENGTH(key)) {
        return 0;
    }
    int c = PyUnicode_Compare(name, key);
    if (c == -1 && PyErr_Occurred()) {
        return -1;
    }
    return c == 0;
}

// Every keyword in call order against the parameters from position nargs on.
// Binds those that match and fails at the first that matches none.
int check_all_keywords(const BindingSpec& spec, Py_ssize_t nargs, PyObject* kwnames,
                       PyObject* const* kwvalues, PyObject** values)
{
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < count; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        int match = -1;
        for (int i = static_cast<int>(nargs); i < spec.maximum; ++i) {
            if (param_name(spec, i) == key) {
                match = i;
                break;
            }
        }
        if (match < 0) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec.name);
                return -1;
            }
            for (int i = static_cast<int>(nargs); i < spec.maximum; ++i) {
                int eq = same_text(param_name(spec, i), key);
                if (eq < 0) {
                    return -1;
                }
                if (eq) {
                    match = i;
                    break;
                }
            }
        }
        if (match >= 0) {
            values[match] = kwvalues[j];
            continue;
        }
        for (int i = 0; i < nargs; ++i) {
            PyObject* name = param_name(spec, i);
            int eq = name == key ? 1 : same_text(name, key);
            if (eq < 0) {
                return -1;
            }
            if (eq) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got multiple values for keyword argument '%U'", spec.name, key);
                return -1;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.name,
                     key);
        return -1;
    }
    return 0;
}

int bind(const BindingSpec& spec, MethodObject* method, PyObject* const* args, Py_ssize_t nargs,
         PyObject* kwnames, PyObject** values)
{
    for (int i = 0; i < spec.maximum; ++i) {
        values[i] = i < spec.required ? nullptr : default_value(spec, method, i);
    }

    if (kwnames == nullptr) {
        if (nargs < spec.required || nargs > spec.maximum) {
            count_error(spec, nargs);
            return -1;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            values[i] = args[i];
        }
        return 0;
    }

    if (nargs > spec.maximum) {
        count_error(spec, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        values[i] = args[i];
    }
    PyObject* const* kwvalues = args + nargs;
    Py_ssize_t unused = PyTuple_GET_SIZE(kwnames);
    for (int i = static_cast<int>(nargs); i < spec.maximum; ++i) {
        bool required = i < spec.required;
        if (!required && unused == 0) {
            continue;
        }
        Py_ssize_t j = find_keyword(kwnames, param_name(spec, i));
        if (j == lookup_failed) {
            return -1;
        }
        if (j == not_found) {
            if (required) {
                count_error(spec, i);
                return -1;
            }
            continue;
        }
        values[i] = kwvalues[j];
        --unused;
    }
    if (unused > 0) {
        return check_all_keywords(spec, nargs, kwnames, kwvalues, values);
    }
    return 0;
}

}  // namespace

int bind_arguments(const BindingSpec& spec, MethodObject* method, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, PyObject** values)
{
    assert(spec.maximum <= max_parameters && spec.required <= spec.maximum);
    if (bind(spec, method, args, nargs, kwnames, values) < 0) {
        runtime::add_traceback(spec.traceback_name, spec.line);
        return -1;
    }
    return 0;
}

}  // namespace tolvenarch
