// The module body's import statements. Each goes to the host's import
// function directly, so a replaced builtins.__import__ is not consulted.
#include "module/module.hpp"

#include "core/state.hpp"
#include "interop/lookup.hpp"

namespace tolvenarch {
namespace {

enum class Kind { from_import, plain_import, star_import };

struct ImportStatement {
    Kind kind;
    const Constant* module;
    const Constant* name;  // the name taken; null for plain and star imports
};

// In body order: statement i is on line i + 1.
const ImportStatement statements[] = {
    {Kind::from_import, &str::mod_langchain_agents, &str::create_sql_agent},
    {Kind::from_import, &str::mod_langchain_agent_toolkits, &str::SQLDatabaseToolkit},
    {Kind::from_import, &str::mod_langchain_sql_database, &str::SQLDatabase},
    {Kind::from_import, &str::mod_langchain_llms_openai, &str::OpenAI},
    {Kind::from_import, &str::mod_langchain_agents, &str::AgentExecutor},
    {Kind::from_import, &str::mod_langchain_agent_types, &str::AgentType},
    {Kind::from_import, &str::mod_langchain_chat_models, &str::ChatOpenAI},
    {Kind::from_import, &str::mod_sqlalchemy, &str::create_engine},
    {Kind::plain_import, &str::mod_os, nullptr},
    {Kind::star_import, &str::mod_langchain_agents, nullptr},
    {Kind::from_import, &str::mod_langchain_llms, &str::OpenAI},
    {Kind::from_import, &str::mod_langchain_sql_database, &str::SQLDatabase},
    {Kind::plain_import, &str::mod_pymysql, nullptr},
};

// Binds `name` in the module namespace, as an import statement does.
int bind_global(const Constant& name, PyObject* value)
{
    return runtime::insert(state.module_dict.get(), name, value);
}

// Imports `module` at level 0 with the module namespace as globals and a
// fresh locals dict; the from-list is null for a plain import.
Ref import_module(const Constant& module, PyObject* fromlist)
{
    Ref locals = Ref::consume(PyDict_New());
    if (!locals) {
        return locals;
    }
    return Ref::consume(PyImport_ImportModuleLevelObject(module.get(), state.module_dict.get(),
                                                         locals.get(), fromlist, 0));
}

Ref one_item_list(const Constant& item)
{
    Ref list = Ref::consume(PyList_New(1));
    if (list) {
        PyList_SET_ITEM(list.get(), 0, Py_NewRef(item.get()));
    }
    return list;
}

int from_import(const Constant& module_name, const Constant& name)
{
    Ref fromlist = one_item_list(name);
    if (!fromlist) {
        return -1;
    }
    Ref module = import_module(module_name, fromlist.get());
    if (!module) {
        return -1;
    }
    Ref value = runtime::get_attr(module.get(), name);
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            // A submodule that is imported but not (yet) an attribute.
            PyErr_Clear();
            const char* package = PyModule_GetName(module.get());
            if (package != nullptr) {
                Ref full = Ref::consume(PyUnicode_FromFormat("%s.%U", package, name.get()));
                if (full) {
                    value = Ref::consume(PyImport_GetModule(full.get()));
                }
            }
        }
        if (!value) {
            PyErr_Format(PyExc_ImportError, "cannot import name %S", name.get());
            return -1;
        }
    }
    return bind_global(name, value.get());
}

// True when `module` is still running its own initialisation, judged by
// its spec's _initializing flag. A spec or flag that cannot be read counts
// as "not"; a flag whose truth cannot be told counts as "still running", so
// that the import function is asked.
bool is_initializing(PyObject* module)
{
    Ref spec;
    if (runtime::lookup_attr_quiet(module, str::dunder_spec.get(), spec) <= 0) {
        PyErr_Clear();
        return false;
    }
    Ref flag;
    if (runtime::lookup_attr_quiet(spec.get(), str::spec_initializing.get(), flag) <= 0) {
        PyErr_Clear();
        return false;
    }
    int truth = PyObject_IsTrue(flag.get());
    if (truth < 0) {
        PyErr_Clear();
        return true;
    }
    return truth != 0;
}

int plain_import(const Constant& name)
{
    Ref module = Ref::consume(PyImport_GetModule(name.get()));
    // None in sys.modules blocks the import: the import function says so.
    if (module && (module.get() == Py_None || is_initializing(module.get()))) {
        module.reset();
    }
    if (!module) {
        PyErr_Clear();
        module = import_module(name, nullptr);
        if (!module) {
            return -1;
        }
    }
    return bind_global(name, module.get());
}

bool is_private_name(PyObject* name)
{
    return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 &&
           PyUnicode_READ_CHAR(name, 0) == '_';
}

// Every value is read before the first is assigned, so a failed read binds
// none of the names.
int star_import(const Constant& module_name)
{
    Ref fromlist = one_item_list(str::star);
    if (!fromlist) {
        return -1;
    }
    Ref module = import_module(module_name, fromlist.get());
    if (!module) {
        return -1;
    }
    bool skip_private = false;
    Ref names = runtime::get_attr(module.get(), str::dunder_all);
    if (!names) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        Ref dict = runtime::get_attr(module.get(), str::dunder_dict);
        if (!dict) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_SetString(PyExc_ImportError,
                                "from-import-* object has no __dict__ and no __all__");
            }
            return -1;
        }
        names = Ref::consume(PyMapping_Keys(dict.get()));
        if (!names) {
            return -1;
        }
        skip_private = true;
    }

    Ref values = Ref::consume(PyDict_New());
    if (!values) {
        return -1;
    }
    for (Py_ssize_t i = 0;; ++i) {
        Ref name = Ref::consume(PySequence_GetItem(names.get(), i));
        if (!name) {
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) {
                return -1;
            }
            PyErr_Clear();
            break;
        }
        if (skip_private && is_private_name(name.get())) {
            continue;
        }
        Ref value = Ref::consume(PyObject_GetAttr(module.get(), name.get()));
        if (!value || PyDict_SetItem(values.get(), name.get(), value.get()) < 0) {
            return -1;
        }
    }

    PyObject* target = state.module.get();
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(values.get(), &pos, &key, &value)) {
        Ref held_key = Ref::retain(key);
        Ref held_value = Ref::retain(value);
        if (PyUnicode_AsUTF8(held_key.get()) == nullptr ||
            PyObject_SetAttr(target, held_key.get(), held_value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

int run_imports(int& line)
{
    line = 0;
    for (const ImportStatement& s : statements) {
        ++line;
        int status = 0;
        switch (s.kind) {
        case Kind::from_import:
            status = from_import(*s.module, *s.name);
            break;
        case Kind::plain_import:
            status = plain_import(*s.module);
            break;
        case Kind::star_import:
            status = star_import(*s.module);
            break;
        }
        if (status < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace tolvenarch
