#include "agent/secrets.hpp"

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "interop/runtime.hpp"

namespace tolvenarch::agent::secrets {

namespace {

// --- Names that say "secret" -------------------------------------------------

bool in_list(std::string_view word, std::initializer_list<std::string_view> list)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Words that make a name secret wherever they stand in it.
bool is_secret_word(std::string_view w)
{
    return in_list(w, {"password", "passwd", "pwd", "passphrase", "secret", "secrets", "token",
                       "apikey", "authorization", "auth", "credential", "credentials"});
}

// Words before a final "key" that name a dictionary key rather than a secret
// (LangChain's input_key, output_key, memory_key and their kin).
bool is_structural_word(std::string_view w)
{
    return in_list(w, {"input",    "output",   "memory",   "return",  "messages", "message",
                       "history",  "context",  "prompt",   "cache",   "sort",     "primary",
                       "foreign",  "lookup",   "partition", "group",  "routing",  "document",
                       "documents", "metadata", "page",    "content", "text",     "question",
                       "answer",   "query",    "response", "result",  "chat",     "human",
                       "ai",       "system",   "join",     "hash",    "id",       "dict",
                       "map",      "index",    "row",      "column",  "table",    "tool",
                       "agent",    "chain",    "run",      "stop",    "name",     "type"});
}

bool is_lower(Py_UCS4 c) { return c >= 'a' && c <= 'z'; }
bool is_upper(Py_UCS4 c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

// Splits a name into lower-case words at underscores, dashes, points and
// camel-case humps ("openai_api_key", "apiKey", "X-API-Key"), and judges it.
bool is_secret_name(PyObject* name)
{
    if (!PyUnicode_Check(name)) {
        return false;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    if (n == 0 || n > 200) {
        return false;
    }
    int kind = PyUnicode_KIND(name);
    const void* data = PyUnicode_DATA(name);
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!(is_lower(c) || is_upper(c) || is_digit(c))) {
            flush();
            continue;
        }
        if (is_upper(c) && i > 0) {
            Py_UCS4 prev = PyUnicode_READ(kind, data, i - 1);
            bool next_lower = i + 1 < n && is_lower(PyUnicode_READ(kind, data, i + 1));
            if (is_lower(prev) || is_digit(prev) || (is_upper(prev) && next_lower)) {
                flush();
            }
        }
        word.push_back(static_cast<char>(is_upper(c) ? c - 'A' + 'a' : c));
    }
    flush();
    if (words.empty()) {
        return false;
    }
    for (const std::string& w : words) {
        // A plural ("passwords", "tokens") names a collection of secrets.
        std::string_view stem(w);
        if (stem.size() > 1 && stem.back() == 's') {
            stem.remove_suffix(1);
        }
        if (is_secret_word(w) || is_secret_word(stem)) {
            return true;
        }
    }
    const std::string& last = words.back();
    if (last != "key" && last != "keys") {
        return false;
    }
    // A bare "key" is most often a dictionary's or a column's key.
    return words.size() > 1 && !is_structural_word(words[words.size() - 2]);
}

// --- URL passwords ------------------------------------------------------------

bool ends_userinfo(Py_UCS4 c)
{
    switch (c) {
    case '/': case '?': case '#': case '\'': case '"': case '<': case '>': case ',':
    case '(': case ')': case '[': case ']': case '{': case '}': case '\\':
        return true;
    default:
        return Py_UNICODE_ISSPACE(c);
    }
}

bool all_stars(PyObject* text, Py_ssize_t start, Py_ssize_t end)
{
    for (Py_ssize_t i = start; i < end; ++i) {
        if (PyUnicode_READ_CHAR(text, i) != '*') {
            return false;
        }
    }
    return true;
}

// Calls f(start, end) for the password of every "scheme://user:password@"
// in `text`, skipping empty ones and those already masked. Returns -1 when
// f or the search fails.
template <class F>
int for_each_url_password(PyObject* text, F&& f)
{
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t pos = 0;
    while (pos < n) {
        Py_ssize_t found = PyUnicode_Find(text, str::url_marker.get(), pos, n, 1);
        if (found == -2) {
            return -1;
        }
        if (found == -1) {
            break;
        }
        Py_ssize_t start = found + 3;
        Py_ssize_t colon = -1;
        Py_ssize_t k = start;
        bool at = false;
        for (; k < n; ++k) {
            Py_UCS4 c = PyUnicode_READ_CHAR(text, k);
            if (c == '@') {
                at = true;
                break;
            }
            if (c == ':') {
                if (colon < 0) {
                    colon = k;
                }
            } else if (ends_userinfo(c)) {
                break;
            }
        }
        if (at && colon >= 0 && k > colon + 1 && !all_stars(text, colon + 1, k)) {
            if (f(colon + 1, k) < 0) {
                return -1;
            }
        }
        pos = std::max(k, start);
    }
    return 0;
}

// --- The walk -----------------------------------------------------------------

// Objects whose insides are code or whole namespaces, never a caller's data.
bool is_opaque(PyObject* obj)
{
    return PyType_Check(obj) || PyModule_Check(obj) || PyFunction_Check(obj) ||
           PyMethod_Check(obj) || PyCFunction_Check(obj) || PyCode_Check(obj) ||
           PyFrame_Check(obj) || PyTraceBack_Check(obj) || PyGen_Check(obj) ||
           PyCoro_CheckExact(obj) || PyCell_Check(obj);
}

bool is_scalar(PyObject* obj)
{
    return obj == Py_None || PyLong_Check(obj) || PyFloat_Check(obj) || PyComplex_Check(obj);
}

// How the walk treats the instances of one type, worked out once per walk.
struct TypeInfo {
    bool secret = false;  // pydantic's SecretStr or SecretBytes: ask for the value
    bool closed = false;  // defined where no caller's secret lives: not entered
    // The __slots__ of its classes (pydantic keeps private and extra fields
    // there): name and member descriptor.
    std::vector<std::pair<Ref, Ref>> slots;
};

// Modules whose objects hold SQL structure or process machinery. A reflected
// schema alone can run to thousands of objects, and its column keys are not
// secrets.
bool is_closed_module(PyObject* module)
{
    static constexpr std::string_view packages[] = {
        "sqlalchemy.sql", "sqlalchemy.event", "sqlalchemy.util", "sqlalchemy.dialects",
        "logging",        "threading",        "asyncio",         "weakref",
        "_weakrefset",    "re",               "enum",
    };
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(module, &size);
    if (text == nullptr) {
        PyErr_Clear();  // not UTF-8: not one of ours
        return false;
    }
    std::string_view name(text, static_cast<size_t>(size));
    for (std::string_view package : packages) {
        if (name.starts_with(package) &&
            (name.size() == package.size() || name[package.size()] == '.')) {
            return true;
        }
    }
    return false;
}

class Walker {
public:
    int visit_root(PyObject* root) { return visit(root, 0, false); }
    int run();
    Ref take_found();
    // False once the object limit left part of the graph unchecked.
    [[nodiscard]] bool complete() const noexcept { return complete_; }

private:
    struct Pending {
        PyObject* obj;  // kept alive by `kept_`
        int depth;
        bool secret;  // reached through a field whose name says secret
    };

    int visit(PyObject* obj, int depth, bool secret);
    int expand(const Pending& item);
    int expand_dict(PyObject* dict, int depth, bool secret);
    int expand_tuple(PyObject* tuple, int depth, bool secret);
    int expand_slots(PyObject* obj, const TypeInfo& info, int depth, bool secret);
    int expand_secret(PyObject* obj);
    int add_secret(PyObject* text);
    int add_secret_bytes(PyObject* bytes);
    int add_url_passwords(PyObject* text);
    const TypeInfo* type_info(PyTypeObject* type);

    std::unordered_set<PyObject*> seen_;
    std::vector<Ref> kept_;  // every visited object stays alive until the end
    std::deque<Pending> queue_;
    std::unordered_map<PyTypeObject*, TypeInfo> types_;
    std::vector<Ref> found_;
    bool complete_ = true;
};

int Walker::visit(PyObject* obj, int depth, bool secret)
{
    if (PyUnicode_Check(obj)) {
        if (secret && add_secret(obj) < 0) {
            return -1;
        }
        return add_url_passwords(obj);
    }
    if (PyBytes_Check(obj)) {
        return secret ? add_secret_bytes(obj) : 0;
    }
    if (is_scalar(obj) || is_opaque(obj) || depth > max_depth) {
        return 0;
    }
    if (!seen_.insert(obj).second) {
        return 0;
    }
    if (static_cast<Py_ssize_t>(kept_.size()) >= max_objects) {
        complete_ = false;
        return 0;
    }
    kept_.push_back(Ref::retain(obj));
    queue_.push_back(Pending{obj, depth, secret});
    return 0;
}

int Walker::run()
{
    while (!queue_.empty()) {
        Pending item = queue_.front();
        queue_.pop_front();
        if (expand(item) < 0) {
            return -1;
        }
    }
    return 0;
}

int Walker::add_secret(PyObject* text)
{
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n == 0 || all_stars(text, 0, n)) {
        return 0;
    }
    // An exact str: a subclass's own methods never run in the masking.
    Ref exact = Ref::consume(PyUnicode_FromObject(text));
    if (!exact) {
        return -1;
    }
    found_.push_back(std::move(exact));
    return 0;
}

int Walker::add_secret_bytes(PyObject* bytes)
{
    // Only a printable ASCII secret appears in a bytes repr as itself.
    const char* data = PyBytes_AS_STRING(bytes);
    Py_ssize_t n = PyBytes_GET_SIZE(bytes);
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c < 0x20 || c > 0x7e || c == '\\' || c == '\'') {
            return 0;
        }
    }
    Ref text = Ref::consume(PyUnicode_DecodeASCII(data, n, nullptr));
    if (!text) {
        return -1;
    }
    return add_secret(text.get());
}

int Walker::add_url_passwords(PyObject* text)
{
    return for_each_url_password(text, [&](Py_ssize_t start, Py_ssize_t end) {
        Ref password = Ref::consume(PyUnicode_Substring(text, start, end));
        return password ? add_secret(password.get()) : -1;
    });
}

// The module a class names in its own dictionary, or null.
PyObject* module_of(PyTypeObject* cls, PyObject* module_key)
{
    if (!PyType_HasFeature(cls, Py_TPFLAGS_HEAPTYPE) || cls->tp_dict == nullptr) {
        return nullptr;
    }
    PyObject* module = PyDict_GetItemWithError(cls->tp_dict, module_key);
    return module != nullptr && PyUnicode_Check(module) ? module : nullptr;
}

const TypeInfo* Walker::type_info(PyTypeObject* type)
{
    auto known = types_.find(type);
    if (known != types_.end()) {
        return &known->second;
    }
    TypeInfo info;
    if (PyObject* module = module_of(type, str::dunder_module.get())) {
        info.closed = is_closed_module(module);
    } else if (PyErr_Occurred()) {
        return nullptr;
    }
    PyObject* mro = type->tp_mro;
    Py_ssize_t n = mro != nullptr && PyTuple_Check(mro) ? PyTuple_GET_SIZE(mro) : 0;
    for (Py_ssize_t i = 0; i < n && !info.closed; ++i) {
        auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (!PyType_HasFeature(cls, Py_TPFLAGS_HEAPTYPE) || cls->tp_dict == nullptr) {
            continue;
        }
        // pydantic's secret types, of pydantic 2 and of its v1 layer.
        if (in_list(cls->tp_name,
                    {"_SecretBase", "_SecretField", "SecretField", "SecretStr", "SecretBytes"})) {
            PyObject* module = module_of(cls, str::dunder_module.get());
            if (module == nullptr && PyErr_Occurred()) {
                return nullptr;
            }
            if (module != nullptr) {
                Py_ssize_t match =
                    PyUnicode_Tailmatch(module, str::pydantic.get(), 0, PY_SSIZE_T_MAX, -1);
                if (match < 0) {
                    return nullptr;
                }
                info.secret = info.secret || match == 1;
            }
        }
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* descr = nullptr;
        while (PyDict_Next(cls->tp_dict, &pos, &key, &descr)) {
            if (Py_IS_TYPE(descr, &PyMemberDescr_Type)) {
                info.slots.emplace_back(Ref::retain(key), Ref::retain(descr));
            }
        }
    }
    return &types_.emplace(type, std::move(info)).first->second;
}

int Walker::expand(const Pending& item)
{
    PyObject* obj = item.obj;
    int depth = item.depth + 1;
    if (PyDict_Check(obj)) {
        return expand_dict(obj, depth, item.secret);
    }
    if (PyList_Check(obj)) {
        // Re-read the size at each step: the list is the caller's.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
            Ref element = Ref::retain(PyList_GET_ITEM(obj, i));
            if (visit(element.get(), depth, item.secret) < 0) {
                return -1;
            }
        }
        return 0;
    }
    if (PyTuple_Check(obj)) {
        return expand_tuple(obj, depth, item.secret);
    }
    if (PyAnySet_CheckExact(obj)) {
        Ref iterator = Ref::consume(PyObject_GetIter(obj));
        if (!iterator) {
            return -1;
        }
        while (Ref element = Ref::consume(PyIter_Next(iterator.get()))) {
            if (visit(element.get(), depth, item.secret) < 0) {
                return -1;
            }
        }
        return PyErr_Occurred() ? -1 : 0;
    }
    PyTypeObject* type = Py_TYPE(obj);
    const TypeInfo* info = type_info(type);
    if (info == nullptr) {
        return -1;
    }
    if (info->secret) {
        return expand_secret(obj);
    }
    if (info->closed) {
        return 0;
    }
    if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) || type->tp_dictoffset != 0) {
        // The instance dictionary itself: no __getattr__ or property runs.
        Ref dict = Ref::consume(PyObject_GenericGetDict(obj, nullptr));
        if (!dict) {
            return -1;
        }
        if (PyDict_Check(dict.get()) && expand_dict(dict.get(), depth, item.secret) < 0) {
            return -1;
        }
    }
    return expand_slots(obj, *info, depth, item.secret);
}

int Walker::expand_secret(PyObject* obj)
{
    Ref method;
    int found = runtime::lookup_attr_quiet(obj, str::get_secret_value.get(), method);
    if (found <= 0) {
        return found;
    }
    Ref value = runtime::call_positional(method.get());
    if (!value) {
        return -1;
    }
    if (PyUnicode_Check(value.get())) {
        return add_secret(value.get());
    }
    if (PyBytes_Check(value.get())) {
        return add_secret_bytes(value.get());
    }
    return 0;
}

int Walker::expand_dict(PyObject* dict, int depth, bool secret)
{
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        Ref held_key = Ref::retain(key);
        Ref held_value = Ref::retain(value);
        bool named_secret = secret || is_secret_name(held_key.get());
        if (visit(held_value.get(), depth, named_secret) < 0) {
            return -1;
        }
    }
    return 0;
}

// A named tuple (SQLAlchemy's URL among them) gives its items the names of
// its _fields.
int Walker::expand_tuple(PyObject* tuple, int depth, bool secret)
{
    PyObject* names = nullptr;
    if (!PyTuple_CheckExact(tuple)) {
        names = _PyType_Lookup(Py_TYPE(tuple), str::dunder_fields.get());
        if (names != nullptr &&
            !(PyTuple_Check(names) && PyTuple_GET_SIZE(names) == PyTuple_GET_SIZE(tuple))) {
            names = nullptr;
        }
    }
    Ref held_names = Ref::retain(names);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
        bool named_secret =
            secret || (names != nullptr && is_secret_name(PyTuple_GET_ITEM(names, i)));
        if (visit(PyTuple_GET_ITEM(tuple, i), depth, named_secret) < 0) {
            return -1;
        }
    }
    return 0;
}

// Reads each slot through its member descriptor, a C getter.
int Walker::expand_slots(PyObject* obj, const TypeInfo& info, int depth, bool secret)
{
    for (const auto& [name, descr] : info.slots) {
        Ref value = Ref::consume(Py_TYPE(descr.get())->tp_descr_get(
            descr.get(), obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return -1;
            }
            PyErr_Clear();  // an empty slot
            continue;
        }
        if (visit(value.get(), depth, secret || is_secret_name(name.get())) < 0) {
            return -1;
        }
    }
    return 0;
}

// The distinct secrets, longest first, as a list.
Ref Walker::take_found()
{
    std::sort(found_.begin(), found_.end(), [](const Ref& a, const Ref& b) {
        Py_ssize_t la = PyUnicode_GET_LENGTH(a.get());
        Py_ssize_t lb = PyUnicode_GET_LENGTH(b.get());
        if (la != lb) {
            return la > lb;
        }
        return PyUnicode_Compare(a.get(), b.get()) < 0;
    });
    Ref list = Ref::consume(PyList_New(0));
    if (!list) {
        return list;
    }
    PyObject* previous = nullptr;
    for (const Ref& text : found_) {
        if (previous != nullptr && PyUnicode_Compare(previous, text.get()) == 0) {
            continue;
        }
        if (PyList_Append(list.get(), text.get()) < 0) {
            return Ref();
        }
        previous = text.get();
    }
    return list;
}

// --- Masking ------------------------------------------------------------------

Ref replace(Ref text, PyObject* old, PyObject* replacement)
{
    return Ref::consume(PyUnicode_Replace(text.get(), old, replacement, -1));
}

// Masks a short secret only where it stands between delimiters.
Ref replace_delimited(Ref text, PyObject* secret)
{
    static constexpr char delimiters[][2] = {{'\'', '\''}, {'"', '"'}, {':', '@'}};
    for (const auto& pair : delimiters) {
        Ref old = Ref::consume(PyUnicode_FromFormat("%c%U%c", pair[0], secret, pair[1]));
        if (!old) {
            return old;
        }
        Ref masked = Ref::consume(PyUnicode_FromFormat("%c%s%c", pair[0], str::secret_mask.text, pair[1]));
        if (!masked) {
            return masked;
        }
        text = replace(std::move(text), old.get(), masked.get());
        if (!text) {
            return text;
        }
    }
    return text;
}

Ref mask_url_passwords(Ref text)
{
    Ref pieces = Ref::consume(PyList_New(0));
    if (!pieces) {
        return pieces;
    }
    Py_ssize_t last = 0;
    int status = for_each_url_password(text.get(), [&](Py_ssize_t start, Py_ssize_t end) {
        Ref before = Ref::consume(PyUnicode_Substring(text.get(), last, start));
        if (!before || PyList_Append(pieces.get(), before.get()) < 0 ||
            PyList_Append(pieces.get(), str::secret_mask.get()) < 0) {
            return -1;
        }
        last = end;
        return 0;
    });
    if (status < 0) {
        return Ref();
    }
    if (last == 0) {
        return text;
    }
    Ref rest = Ref::consume(PyUnicode_Substring(text.get(), last, PyUnicode_GET_LENGTH(text.get())));
    if (!rest || PyList_Append(pieces.get(), rest.get()) < 0) {
        return Ref();
    }
    return Ref::consume(PyUnicode_Join(state.empty_str.get(), pieces.get()));
}

}  // namespace

Ref collect(std::span<PyObject* const> roots, bool& complete)
{
    try {
        Walker walker;
        for (PyObject* root : roots) {
            if (walker.visit_root(root) < 0) {
                return Ref();
            }
        }
        if (walker.run() < 0) {
            return Ref();
        }
        complete = walker.complete();
        return walker.take_found();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return Ref();
    }
}

Ref mask(PyObject* text, PyObject* found)
{
    Ref masked = Ref::retain(text);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found); ++i) {
        Ref secret = Ref::retain(PyList_GET_ITEM(found, i));
        // Field values show by their repr, which escapes backslashes, quotes
        // and control characters: that form is masked as well.
        Ref shown = Ref::consume(PyObject_Repr(secret.get()));
        if (!shown) {
            return shown;
        }
        Ref inner = Ref::consume(
            PyUnicode_Substring(shown.get(), 1, PyUnicode_GET_LENGTH(shown.get()) - 1));
        if (!inner) {
            return inner;
        }
        // A secret of letters only may be a word of the text (a password
        // "database" in the prompt): it is masked only where it stands as a
        // value, so the text stays whole and gives nothing away.
        bool letters_only = true;
        for (Py_ssize_t k = 0; letters_only && k < PyUnicode_GET_LENGTH(secret.get()); ++k) {
            Py_UCS4 c = PyUnicode_READ_CHAR(secret.get(), k);
            letters_only = is_lower(c) || is_upper(c);
        }
        // Most secrets show unchanged in their repr: one pass then serves.
        bool same = PyUnicode_Compare(inner.get(), secret.get()) == 0;
        for (PyObject* form : {secret.get(), same ? nullptr : inner.get()}) {
            if (form == nullptr) {
                continue;
            }
            if (!letters_only && PyUnicode_GET_LENGTH(form) >= min_plain_length) {
                masked = replace(std::move(masked), form, str::secret_mask.get());
            } else {
                masked = replace_delimited(std::move(masked), form);
            }
            if (!masked) {
                return masked;
            }
        }
    }
    return mask_url_passwords(std::move(masked));
}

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
    Ref text = Ref::consume(
        name != nullptr
            ? PyUnicode_FromFormat("%U(name=%R)\n%U", type_name.get(), name,
                                   str::msg_report_withheld.get())
            : PyUnicode_FromFormat("%U\n%U", type_name.get(), str::msg_report_withheld.get()));
    if (!text) {
        return text;
    }
    return mask(text.get(), found);
}

}  // namespace

int masked_form(std::span<PyObject* const> roots, PyObject* agent, Ref& out)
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

}  // namespace tolvenarch::agent::secrets
