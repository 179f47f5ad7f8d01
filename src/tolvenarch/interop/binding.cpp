#include "interop/binding.hpp"

#include <cassert>
#include <cstring>

#include "interop/traceback.hpp"

namespace tolvenarch::runtime {
namespace {

constexpr Py_ssize_t not_found = -1;
constexpr Py_ssize_t lookup_failed = -2;

PyObject* default_value(const MethodRecord& record, PyObject* method, int i)
{
    switch (record.defaults[static_cast<size_t>(i)]) {
    case Default::true_object:
        return Py_True;
    case Default::stored_in_method:
        // The method object is made with its stored defaults and never
        // leaves a slot empty.
        assert(!method_stored_defaults(method).empty());
        return method_stored_defaults(method)[0];
    case Default::none:
        break;
    }
    return Py_None;
}

// "exactly" when the counts agree, else "at least" below the required count
// and "at most" above the maximum; every count includes self.
void count_error(const MethodRecord& record, Py_ssize_t given)
{
    const char* word;
    Py_ssize_t expected;
    if (record.required == record.parameters) {
        word = "exactly";
        expected = record.required;
    } else if (given < record.required) {
        word = "at least";
        expected = record.required;
    } else {
        word = "at most";
        expected = record.parameters;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 record.def.ml_name, word, expected, expected == 1 ? "" : "s", given);
}

// Binding compares names by two rules. Looking a parameter up among the
// keywords asks `key == name`, as the interpreter's own keyword matching does,
// so that a str subclass's __eq__ takes part (and its failure fails the call).
// The full check, which runs only once some keyword matched no parameter,
// judges each keyword by its code points alone: every __eq__ has been heard by
// then, and the check only decides which keyword the message names.

// The lookup's rule: 1 when `key == name`, 0 when not, -1 with an exception
// from the comparison. Exact strings are compared directly.
int equal_by_comparison(PyObject* name, PyObject* key)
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

// Index of `name` among the keyword names: identity first, then comparison.
Py_ssize_t find_keyword(PyObject* kwnames, PyObject* name)
{
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < count; ++j) {
        if (PyTuple_GET_ITEM(kwnames, j) == name) {
            return j;
        }
    }
    for (Py_ssize_t j = 0; j < count; ++j) {
        int eq = equal_by_comparison(name, PyTuple_GET_ITEM(kwnames, j));
        if (eq < 0) {
            return lookup_failed;
        }
        if (eq) {
            return j;
        }
    }
    return not_found;
}

// The full check's rule: 1 when both hold the same code points, 0 when not,
// -1 on failure.
int equal_code_points(PyObject* name, PyObject* key)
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
int check_all_keywords(const MethodRecord& record, Py_ssize_t nargs, PyObject* kwnames,
                       PyObject* const* kwvalues, BoundArguments& values)
{
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < count; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        int match = -1;
        for (int i = static_cast<int>(nargs); i < record.parameters; ++i) {
            if (record.parameter_name(i) == key) {
                match = i;
                break;
            }
        }
        if (match < 0) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                             record.def.ml_name);
                return -1;
            }
            for (int i = static_cast<int>(nargs); i < record.parameters; ++i) {
                int eq = equal_code_points(record.parameter_name(i), key);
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
            PyObject* name = record.parameter_name(i);
            int eq = name == key ? 1 : equal_code_points(name, key);
            if (eq < 0) {
                return -1;
            }
            if (eq) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             record.def.ml_name, key);
                return -1;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     record.def.ml_name, key);
        return -1;
    }
    return 0;
}

int bind_to_parameters(const MethodRecord& record, PyObject* method, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames, BoundArguments& values)
{
    if (kwnames == nullptr) {
        if (nargs < record.required || nargs > record.parameters) {
            count_error(record, nargs);
            return -1;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            values[i] = args[i];
        }
        for (int i = static_cast<int>(nargs); i < record.parameters; ++i) {
            values[i] = default_value(record, method, i);
        }
        return 0;
    }

    for (int i = 0; i < record.parameters; ++i) {
        values[i] = i < record.required ? nullptr : default_value(record, method, i);
    }

    if (nargs > record.parameters) {
        count_error(record, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        values[i] = args[i];
    }
    PyObject* const* kwvalues = args + nargs;
    Py_ssize_t unused = PyTuple_GET_SIZE(kwnames);
    for (int i = static_cast<int>(nargs); i < record.parameters; ++i) {
        bool required = i < record.required;
        if (!required && unused == 0) {
            continue;
        }
        Py_ssize_t j = find_keyword(kwnames, record.parameter_name(i));
        if (j == lookup_failed) {
            return -1;
        }
        if (j == not_found) {
            if (required) {
                count_error(record, i);
                return -1;
            }
            continue;
        }
        values[i] = kwvalues[j];
        --unused;
    }
    if (unused > 0) {
        return check_all_keywords(record, nargs, kwnames, kwvalues, values);
    }
    return 0;
}

}  // namespace

int bind_arguments(const MethodRecord& record, PyObject* method, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, BoundArguments& values)
{
    assert(record.parameters <= max_parameters && record.required <= record.parameters);
    if (bind_to_parameters(record, method, args, nargs, kwnames, values) < 0) {
        add_traceback(record.traceback_name, record.line);
        return -1;
    }
    return 0;
}

}  // namespace tolvenarch::runtime
