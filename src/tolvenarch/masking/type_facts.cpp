// Facts per type, kept across walks. An entry stands for its type while the
// type's version tag is unchanged: the interpreter gives a type a fresh tag
// whenever the type or one of its bases changes, and never hands out a tag
// twice, so an entry can neither outlive a change nor be taken for a later
// type at the same address. A type that cannot get a tag (once the
// interpreter has handed out all of them) is looked at afresh each time.
//
// LangChain models declare their secret fields in lc_secrets, a property
// each class may define and langchain_core merges over the classes up to
// its Serializable. It is read here in the same way, once per type.
#include "masking/type_facts.hpp"

#include <algorithm>
#include <string_view>

#include "core/state.hpp"
#include "masking/address_table.hpp"

namespace tolvenarch::masking {

namespace {

// Modules whose objects hold SQL structure or process machinery, which the
// walk leaves unread. A reflected schema alone can run to thousands of
// objects, and its column keys are not secrets.
bool is_unread_module(std::string_view name)
{
    static constexpr std::string_view packages[] = {
        "sqlalchemy.sql", "sqlalchemy.event", "sqlalchemy.util", "sqlalchemy.dialects", "logging",
        "threading",      "asyncio",          "weakref",         "_weakrefset",         "re",
        "enum",
    };
    return std::ranges::any_of(packages, [&](std::string_view package) {
        return name.starts_with(package) &&
               (name.size() == package.size() || name[package.size()] == '.');
    });
}

// The module a class names in its own dictionary: 1 with `name` set, 0 when
// it names none as a UTF-8 str, -1 on failure.
int module_of(PyTypeObject* cls, std::string_view& name)
{
    if (!PyType_HasFeature(cls, Py_TPFLAGS_HEAPTYPE) || cls->tp_dict == nullptr) {
        return 0;
    }
    PyObject* module = PyDict_GetItemWithError(cls->tp_dict, str::dunder_module.get());
    if (module == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    if (!PyUnicode_Check(module)) {
        return 0;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(module, &size);
    if (text == nullptr) {
        PyErr_Clear();  // not UTF-8: none of the modules looked for
        return 0;
    }
    name = std::string_view(text, static_cast<size_t>(size));
    return 1;
}

// 1 when `cls` is the class of that name defined in `module`, 0 when not,
// -1 on failure.
int is_class(PyTypeObject* cls, std::string_view name, std::string_view module,
             bool module_prefix = false)
{
    if (name != cls->tp_name) {
        return 0;
    }
    std::string_view defined_in;
    int status = module_of(cls, defined_in);
    if (status <= 0) {
        return status;
    }
    return module_prefix ? defined_in.starts_with(module) : defined_in == module;
}

// pydantic's secret types, of pydantic 2 and of its v1 layer.
int is_pydantic_secret(PyTypeObject* cls)
{
    static constexpr std::string_view names[] = {"_SecretBase", "_SecretField", "SecretField",
                                                 "SecretStr", "SecretBytes"};
    for (std::string_view name : names) {
        if (int status = is_class(cls, name, "pydantic", true); status != 0) {
            return status;
        }
    }
    return 0;
}

// Adds the fields that the lc_secrets of `obj`'s classes name. A name that
// is a path into a field ("client.api_key") makes the whole field secret.
int read_secret_fields(PyObject* obj, std::vector<Ref>& fields)
{
    PyTypeObject* type = Py_TYPE(obj);
    // lc_secrets runs Python code, which may replace the MRO: keep this one.
    Ref mro = Ref::retain(type->tp_mro);
    if (!mro || !PyTuple_Check(mro.get())) {
        return 0;
    }
    Py_ssize_t end = 0;
    Py_ssize_t n = PyTuple_GET_SIZE(mro.get());
    for (; end < n; ++end) {
        auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), end));
        int status = is_class(cls, "Serializable", "langchain_core.load.serializable");
        if (status < 0) {
            return -1;
        }
        if (status == 1) {
            break;
        }
    }
    if (end == n) {
        return 0;  // not a LangChain model
    }
    for (Py_ssize_t i = 0; i < end; ++i) {
        auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
        if (!PyType_HasFeature(cls, Py_TPFLAGS_HEAPTYPE) || cls->tp_dict == nullptr) {
            continue;
        }
        Ref declaration = Ref::retain(PyDict_GetItemWithError(cls->tp_dict, str::lc_secrets.get()));
        if (!declaration) {
            if (PyErr_Occurred()) {
                return -1;
            }
            continue;
        }
        // As super(cls, obj).lc_secrets reads it, without the instance's
        // own attribute hooks.
        descrgetfunc get = Py_TYPE(declaration.get())->tp_descr_get;
        Ref declared =
            get != nullptr
                ? Ref::consume(get(declaration.get(), obj, reinterpret_cast<PyObject*>(type)))
                : std::move(declaration);
        if (!declared) {
            return -1;
        }
        if (!PyDict_Check(declared.get())) {
            continue;
        }
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(declared.get(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                continue;
            }
            Py_ssize_t length = PyUnicode_GET_LENGTH(key);
            Py_ssize_t point = PyUnicode_FindChar(key, '.', 0, length, 1);
            if (point == -2) {
                return -1;
            }
            Ref field = Ref::consume(PyUnicode_Substring(key, 0, point < 0 ? length : point));
            if (!field) {
                return -1;
            }
            fields.push_back(std::move(field));
        }
    }
    return 0;
}

// Works out the facts of `obj`'s type. Only read_secret_fields runs Python
// code, and it runs first, so the slots found after it are current.
std::shared_ptr<TypeFacts> make_facts(PyObject* obj)
{
    auto facts = std::make_shared<TypeFacts>();
    PyTypeObject* type = Py_TYPE(obj);
    // Subclasses of the types the walk settles at once.
    static PyTypeObject* const opaque[] = {&PyFloat_Type, &PyComplex_Type, &PyCFunction_Type,
                                           &PyModule_Type};
    if (std::ranges::any_of(opaque,
                            [&](PyTypeObject* base) { return PyType_IsSubtype(type, base); })) {
        facts->unread = true;
        return facts;
    }
    std::string_view module;
    int status = module_of(type, module);
    if (status < 0) {
        return nullptr;
    }
    if (status == 1 && is_unread_module(module)) {
        facts->unread = true;
        return facts;
    }
    if (read_secret_fields(obj, facts->secret_fields) < 0) {
        return nullptr;
    }
    PyObject* mro = type->tp_mro;
    Py_ssize_t n = mro != nullptr && PyTuple_Check(mro) ? PyTuple_GET_SIZE(mro) : 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (!PyType_HasFeature(cls, Py_TPFLAGS_HEAPTYPE) || cls->tp_dict == nullptr) {
            continue;
        }
        status = is_pydantic_secret(cls);
        if (status < 0) {
            return nullptr;
        }
        facts->secret = facts->secret || status == 1;
        if (!facts->fields && PyTuple_Check(obj)) {
            PyObject* fields = PyDict_GetItemWithError(cls->tp_dict, str::underscore_fields.get());
            if (fields == nullptr && PyErr_Occurred()) {
                return nullptr;
            }
            if (fields != nullptr && PyTuple_Check(fields)) {
                facts->fields = Ref::retain(fields);
            }
        }
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* descr = nullptr;
        while (PyDict_Next(cls->tp_dict, &pos, &key, &descr)) {
            if (Py_IS_TYPE(descr, &PyMemberDescr_Type)) {
                facts->slots.emplace_back(key, descr);
            }
        }
    }
    return facts;
}

struct Entry {
    unsigned int version = 0;
    std::shared_ptr<const TypeFacts> facts;
};

// Never destroyed: its entries hold strings, which must not be released
// after the interpreter has gone at exit. An entry of a type that is gone
// waits for the next type at its address, whose version differs. The walk
// asks it for every object it meets: a hand-made table, where a standard
// map costs the real stack several percent.
AddressTable<Entry, 12>& known_types()
{
    static auto* known = new AddressTable<Entry, 12>();
    return *known;
}

}  // namespace

bool TypeFacts::is_secret_field(PyObject* name) const
{
    for (const Ref& field : secret_fields) {
        if (field.get() == name) {
            return true;
        }
    }
    if (secret_fields.empty() || !PyUnicode_Check(name)) {
        return false;
    }
    return std::ranges::any_of(secret_fields, [&](const Ref& field) {
        return PyUnicode_GET_LENGTH(field.get()) == PyUnicode_GET_LENGTH(name) &&
               PyUnicode_Compare(field.get(), name) == 0;
    });
}

std::shared_ptr<const TypeFacts> type_facts(PyObject* obj)
{
    PyTypeObject* type = Py_TYPE(obj);
    bool fresh = false;
    if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        const Entry& known = known_types().find(type, fresh);
        if (known.facts && known.version == type->tp_version_tag) {
            return known.facts;
        }
    }
    std::shared_ptr<const TypeFacts> facts = make_facts(obj);
    if (!facts) {
        return facts;
    }
    // The tag is read after lc_secrets ran, so that a change it made is
    // seen; the slot is looked up again, since that code may have walked too.
    if (PyUnstable_Type_AssignVersionTag(type)) {
        known_types().find(type, fresh) = Entry{type->tp_version_tag, facts};
    }
    return facts;
}

}  // namespace tolvenarch::masking
