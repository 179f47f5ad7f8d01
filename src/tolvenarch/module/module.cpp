// The module's entry point, its definition, and the create and exec
// functions of multi-phase initialisation.
#include "module/module.hpp"

#include "core/state.hpp"
#include "interop/lookup.hpp"
#include "interop/method_object.hpp"
#include "interop/traceback.hpp"

extern "C" {
// A program that embeds the interpreter may set this before the import to
// have the module named "__main__". The module never writes it.
Py_EXPORTED_SYMBOL int tolvenarch_module_is_main = 0;
}

namespace tolvenarch {
namespace {

constexpr const char init_traceback_name[] = "init tolvenarch";
constexpr int built_for_major = 3;
constexpr int built_for_minor = 12;

struct SpecAttribute {
    const char* attribute;
    const char* entry;
    bool copy_none;
};

constexpr SpecAttribute spec_attributes[] = {
    {"loader", "__loader__", true},
    {"origin", "__file__", true},
    {"parent", "__package__", true},
    {"submodule_search_locations", "__path__", false},
};

PyObject* module_create(PyObject* spec, PyModuleDef*)
{
    std::int64_t id = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    if (state.interpreter_id == -1) {
        if (id == -1) {
            return nullptr;
        }
        state.interpreter_id = id;
    } else if (id != state.interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (state.module) {
        return Py_NewRef(state.module.get());
    }

    Ref name = Ref::consume(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::consume(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(module.get());
    for (const SpecAttribute& a : spec_attributes) {
        Ref value = Ref::consume(PyObject_GetAttrString(spec, a.attribute));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return nullptr;
            }
            PyErr_Clear();
            continue;
        }
        if (value.get() == Py_None && !a.copy_none) {
            continue;
        }
        if (PyDict_SetItemString(dict, a.entry, value.get()) < 0) {
            return nullptr;
        }
    }
    return module.release();
}

// Checks the running version against the one built for. Warns, and fails only if the warning is
// raised as an error.
int check_version()
{
    int major = static_cast<int>((Py_Version >> 24) & 0xff);
    int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == built_for_major && minor == built_for_minor) {
        return 0;
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  built_for_major, built_for_minor, "tolvenarch", "does not match", major, minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

// The module is reachable as "tolvenarch" whatever name the
// importer used; an existing entry is left alone.
int register_in_sys_modules(PyObject* module)
{
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* existing = PyDict_GetItemWithError(modules, str::tolvenarch.get());
    if (existing != nullptr) {
        return 0;
    }
    if (PyErr_Occurred()) {
        return -1;
    }
    return PyDict_SetItem(modules, str::tolvenarch.get(), module);
}

// Keeps the built-in print as found at import.
int fetch_print()
{
    Ref print = runtime::lookup_builtin(str::print);
    if (!print) {
        return -1;
    }
    state.print.set(std::move(print));
    return 0;
}

// Everything exec does once `module` is current. On failure `line` is
// the line of the traceback entry, or 0 for the steps that get none.
int exec_steps(PyObject* module, int& line)
{
    line = 0;
    state.module_dict.set(Ref::retain(PyModule_GetDict(module)));
    PyObject* builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) {
        return -1;
    }
    state.builtins.set(Ref::retain(builtins));
    if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0 || check_version() < 0 ||
        runtime::method_object_ready() < 0 || make_string_constants() < 0) {
        return -1;
    }

    // From here on a step that belongs to no statement of the module body
    // reports the body's first line, as module-level code does.
    line = 1;
    if (tolvenarch_module_is_main &&
        PyObject_SetAttr(module, str::dunder_name.get(), str::dunder_main.get()) < 0) {
        return -1;
    }
    if (register_in_sys_modules(module) < 0 || fetch_print() < 0 || make_cached_constants() < 0 ||
        prepare_methods() < 0) {
        return -1;
    }
    if (run_imports(line) < 0 || create_classes(line) < 0) {
        return -1;
    }

    line = 1;  // binding __test__, which no statement of the body does
    Ref test = Ref::consume(PyDict_New());
    if (!test || runtime::insert(state.module_dict.get(), str::dunder_test, test.get()) < 0) {
        return -1;
    }
    return 0;
}

int module_exec(PyObject* module)
{
    if (state.module) {
        if (state.module.get() == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'tolvenarch' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    state.module.set(Ref::retain(module));
    int line = 0;
    if (exec_steps(module, line) == 0) {
        return 0;
    }
    if (line > 0) {
        runtime::add_traceback(init_traceback_name, line);
    }
    // The next import starts afresh with a new module object.
    state.module.clear();
    return -1;
}

PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tolvenarch",  // m_name
    nullptr,       // m_doc
    0,             // m_size: all state is process-wide
    module_methods,
    module_slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace
}  // namespace tolvenarch

PyMODINIT_FUNC PyInit_tolvenarch(void)
{
    return PyModuleDef_Init(&tolvenarch::module_def);
}
