// DatabaseConnector: four credentials, a status record, and the database
// handle that LangChain's SQLDatabase.from_uri opens from them.
//
// The connection URI is "mysql+pymysql://" user ":" password "@" host "/"
// name, with each credential escaped so that no value can reach into
// another part of the URI. SQLAlchemy splits the URI with one regular
// expression (user up to ":" or "/", password up to "@", host up to ":",
// "/" or "?", an IPv6 literal in brackets, database up to "?", the rest as
// driver options) and percent-decodes only the user name and the password:
//   - user name and password: every character outside the unreserved set
//     (letters and digits of any script, "-", ".", "_", "~"), "%" included,
//     becomes %XX per UTF-8 byte, so the decoding gives back exactly the
//     value. A lone surrogate has no UTF-8 form; it stays as it is, since
//     the decoder passes non-ASCII characters through untouched.
//   - host: "/", "?" and "@" become %2F, %3F and %40, so the host cannot
//     start the database, the options or a second user part. A leading "["
//     becomes %5B when the bracket form would end before the host does
//     ("[x]y"), which would drop the rest of the URI. The host is not
//     decoded: such a host stays unusable and the attempt fails at connect.
//   - database name: "?" becomes %3F, so it cannot start the options. The
//     name is not decoded either; every other character arrives unchanged.
// Plain values (letters, digits, "_", "-", ".") go in unchanged.
#include "database/database_connector.hpp"

#include <array>
#include <initializer_list>

#include "interop/binding.hpp"
#include "interop/runtime.hpp"
#include "core/state.hpp"

namespace tolvenarch::database {

namespace {

// ---------------------------------------------------------------------------
// The connection URI

constexpr char hex_digits[] = "0123456789ABCDEF";

bool is_unreserved(Py_UCS4 c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool is_surrogate(Py_UCS4 c) noexcept { return c >= 0xD800 && c <= 0xDFFF; }

int utf8_length(Py_UCS4 c) noexcept
{
    if (c < 0x80) {
        return 1;
    }
    if (c < 0x800) {
        return 2;
    }
    if (c < 0x10000) {
        return 3;
    }
    return 4;
}

// Writes c's UTF-8 bytes as %XX triplets from `at` on; returns the new
// position.
Py_ssize_t write_escaped(int kind, void* data, Py_ssize_t at, Py_UCS4 c) noexcept
{
    std::array<unsigned char, 4> bytes{};
    int n = utf8_length(c);
    if (n == 1) {
        bytes[0] = static_cast<unsigned char>(c);
    } else {
        static constexpr unsigned char lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
        for (int i = n - 1; i > 0; --i) {
            bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            c >>= 6;
        }
        bytes[0] = static_cast<unsigned char>(lead[n] | c);
    }
    for (int i = 0; i < n; ++i) {
        unsigned char b = bytes[static_cast<size_t>(i)];
        PyUnicode_WRITE(kind, data, at++, '%');
        PyUnicode_WRITE(kind, data, at++, hex_digits[b >> 4]);
        PyUnicode_WRITE(kind, data, at++, hex_digits[b & 0x0F]);
    }
    return at;
}

// `text` with every character for which escape(c, index) holds replaced by
// its %XX form. Gives `text` itself when nothing needs escaping.
template <typename Escape>
Ref percent_encode(PyObject* text, Escape escape)
{
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    // A character grows to at most four triplets.
    if (length > PY_SSIZE_T_MAX / 12) {
        PyErr_NoMemory();
        return Ref();
    }
    Py_ssize_t encoded_length = 0;
    Py_UCS4 max_char = 0x7F;
    bool changed = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (escape(c, i)) {
            encoded_length += 3 * utf8_length(c);
            changed = true;
        } else {
            ++encoded_length;
            if (c > max_char) {
                max_char = c;
            }
        }
    }
    if (!changed) {
        return Ref::retain(text);
    }
    Ref encoded = Ref::consume(PyUnicode_New(encoded_length, max_char));
    if (!encoded) {
        return encoded;
    }
    int out_kind = PyUnicode_KIND(encoded.get());
    void* out = PyUnicode_DATA(encoded.get());
    Py_ssize_t at = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (escape(c, i)) {
            at = write_escaped(out_kind, out, at, c);
        } else {
            PyUnicode_WRITE(out_kind, out, at++, c);
        }
    }
    return encoded;
}

// User name and password: SQLAlchemy percent-decodes both.
Ref encode_userinfo(PyObject* text)
{
    // Letters and digits of any script stay as they are: they delimit nothing
    // and the decoding passes them through.
    return percent_encode(text, [](Py_UCS4 c, Py_ssize_t) {
        return !is_unreserved(c) && !is_surrogate(c) && !(c >= 0x80 && Py_UNICODE_ISALNUM(c));
    });
}

// True when the host starts with "[" but SQLAlchemy's bracket form would end
// before the host does: it runs to the last "]", which must end the host or
// be followed by ":" and the port.
bool bracket_cuts_host(PyObject* text)
{
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length == 0 || PyUnicode_READ(kind, data, 0) != '[') {
        return false;
    }
    Py_ssize_t close = PyUnicode_FindChar(text, ']', 0, length, -1);
    // "[]" is no bracket form: the plain host form takes it whole.
    if (close < 2) {
        return false;
    }
    return close + 1 < length && PyUnicode_READ(kind, data, close + 1) != ':';
}

Ref encode_host(PyObject* text)
{
    bool escape_bracket = bracket_cuts_host(text);
    return percent_encode(text, [escape_bracket](Py_UCS4 c, Py_ssize_t i) {
        return c == '/' || c == '?' || c == '@' || (i == 0 && c == '[' && escape_bracket);
    });
}

Ref encode_database_name(PyObject* text)
{
    return percent_encode(text, [](Py_UCS4 c, Py_ssize_t) { return c == '?'; });
}

// A credential as text: an exact str as it is, an exact int or float by its
// repr, anything else by format(value, "").
Ref credential_text(PyObject* value)
{
    if (PyUnicode_CheckExact(value)) {
        return Ref::retain(value);
    }
    if (PyLong_CheckExact(value) || PyFloat_CheckExact(value)) {
        return Ref::consume(PyObject_Repr(value));
    }
    return Ref::consume(PyObject_Format(value, state.empty_str.get()));
}

// Reads one credential, converts it and escapes it for its part of the URI.
Ref uri_piece(PyObject* self, const Constant& name, Ref (*encode)(PyObject*))
{
    Ref value = Ref::consume(PyObject_GetAttr(self, name.get()));
    if (!value) {
        return value;
    }
    Ref text = credential_text(value.get());
    if (!text) {
        return text;
    }
    return encode(text.get());
}

Ref connection_uri(PyObject* self)
{
    Ref user = uri_piece(self, str::db_user, encode_userinfo);
    if (!user) {
        return user;
    }
    Ref password = uri_piece(self, str::db_password, encode_userinfo);
    if (!password) {
        return password;
    }
    Ref host = uri_piece(self, str::db_host, encode_host);
    if (!host) {
        return host;
    }
    Ref name = uri_piece(self, str::db_name, encode_database_name);
    if (!name) {
        return name;
    }
    const std::array<PyObject*, 8> pieces{
        str::uri_scheme.get(), user.get(),  str::uri_colon.get(), password.get(),
        str::uri_at.get(),     host.get(),  str::uri_slash.get(), name.get(),
    };
    Py_ssize_t total_length = 0;
    Py_UCS4 max_char = 0;
    for (PyObject* piece : pieces) {
        total_length += PyUnicode_GET_LENGTH(piece);
        Py_UCS4 piece_max = PyUnicode_MAX_CHAR_VALUE(piece);
        if (piece_max > max_char) {
            max_char = piece_max;
        }
    }
    return runtime::join_pieces(pieces, total_length, max_char);
}

// ---------------------------------------------------------------------------
// Shared steps

// True when `value == None` holds, with None on the left. The usual answers
// are judged by identity; anything else by its truth.
int equals_none(PyObject* value)
{
    Ref result = Ref::consume(PyObject_RichCompare(Py_None, value, Py_EQ));
    if (!result) {
        return -1;
    }
    if (result.get() == Py_True) {
        return 1;
    }
    if (result.get() == Py_False || result.get() == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(result.get());
}

// 1 when a credential is missing, 0 when all four are present, -1 on
// failure. Stops reading at the first missing one.
int credentials_missing(PyObject* self)
{
    for (const Constant* name : {&str::db_user, &str::db_password, &str::db_host, &str::db_name}) {
        Ref value = Ref::consume(PyObject_GetAttr(self, name->get()));
        if (!value) {
            return -1;
        }
        int missing = equals_none(value.get());
        if (missing != 0) {
            return missing;
        }
    }
    return 0;
}

// Sets one item of whatever connection_status holds at this moment.
int set_status_item(PyObject* self, const Constant& key, PyObject* value)
{
    Ref status = Ref::consume(PyObject_GetAttr(self, str::connection_status.get()));
    if (!status) {
        return -1;
    }
    return PyObject_SetItem(status.get(), key.get(), value);
}

// Looks up SQLDatabase, opens the database from the credentials and keeps
// the handle in `db`. Every temporary is gone by the time this returns.
int open_database(PyObject* self)
{
    Ref sql_database = runtime::lookup_global(str::SQLDatabase);
    if (!sql_database) {
        return -1;
    }
    Ref from_uri = Ref::consume(PyObject_GetAttr(sql_database.get(), str::from_uri.get()));
    if (!from_uri) {
        return -1;
    }
    Ref uri = connection_uri(self);
    if (!uri) {
        return -1;
    }
    Ref handle = runtime::call_positional(from_uri.get(), uri.get());
    if (!handle) {
        return -1;
    }
    return PyObject_SetAttr(self, str::db.get(), handle.get());
}

// The handler of `except Exception as e:` both methods share: the text of e
// goes into "message". Returns -1 when one of its steps fails.
int record_failure(PyObject* self, PyObject* e)
{
    Ref text = Ref::consume(PyObject_Str(e));
    if (!text) {
        return -1;
    }
    return set_status_item(self, str::message, text.get());
}

// Lines of __init__'s traceback entries.
namespace line {
constexpr int init_user = 18;
constexpr int init_password = 19;
constexpr int init_host = 20;
constexpr int init_name = 21;
constexpr int init_db = 22;
constexpr int init_status = 23;
}  // namespace line

// connect and getdbinstance run the same steps; they differ in their lines,
// in whether a success is written into the record, and in what they return.
struct OpenMethod {
    const MethodRecord& record;
    int credential_test_line;
    int missing_message_line;  // writing the missing-credentials message
    int missing_return_line;   // returning the record after it
    int open_line;             // lookup, URI, from_uri, setting db
    int connected_line;        // setting "connected"; 0 when success is not recorded
    int success_message_line;  // setting "message" to "Connection successful"
    int handler_line;          // forming the text, writing "message"
    int result_line;           // the final read of the return value
    const Constant& result_attribute;
};

const OpenMethod connect_method{
    .record = connect_record,
    .credential_test_line = 26,
    .missing_message_line = 27,
    .missing_return_line = 28,
    .open_line = 31,
    .connected_line = 32,
    .success_message_line = 33,
    .handler_line = 38,
    .result_line = 40,
    .result_attribute = str::connection_status,
};
const OpenMethod getdbinstance_method{
    .record = getdbinstance_record,
    .credential_test_line = 43,
    .missing_message_line = 44,
    .missing_return_line = 45,
    .open_line = 48,
    .connected_line = 0,
    .success_message_line = 0,
    .handler_line = 51,
    .result_line = 53,
    .result_attribute = str::db,
};

// The protected steps. Returns 0, or -1 with the exception pending and
// `failed_at` set to the failing step's line.
int open_steps(PyObject* self, const OpenMethod& method, int& failed_at)
{
    failed_at = method.open_line;
    if (open_database(self) < 0) {
        return -1;
    }
    if (method.connected_line == 0) {
        return 0;
    }
    failed_at = method.connected_line;
    if (set_status_item(self, str::connected, Py_True) < 0) {
        return -1;
    }
    failed_at = method.success_message_line;
    return set_status_item(self, str::message, str::msg_connection_successful.get());
}

PyObject* open_and_report(const OpenMethod& method, PyObject* self)
{
    const char* traceback_name = method.record.traceback_name;

    int missing = credentials_missing(self);
    if (missing < 0) {
        return runtime::fail(traceback_name, method.credential_test_line);
    }
    if (missing) {
        if (set_status_item(self, str::message, str::msg_missing_credentials.get()) < 0) {
            return runtime::fail(traceback_name, method.missing_message_line);
        }
        PyObject* status = PyObject_GetAttr(self, str::connection_status.get());
        return status != nullptr ? status : runtime::fail(traceback_name, method.missing_return_line);
    }

    int status = runtime::run_protected(
        traceback_name, [&](int& failed_at) { return open_steps(self, method, failed_at); },
        [&](PyObject* e) { return record_failure(self, e) < 0 ? method.handler_line : 0; });
    if (status < 0) {
        return nullptr;
    }

    PyObject* result = PyObject_GetAttr(self, method.result_attribute.get());
    return result != nullptr ? result : runtime::fail(traceback_name, method.result_line);
}

// ---------------------------------------------------------------------------
// The methods

PyObject* init(const Arguments& values)
{
    PyObject* self = values[0];
    const char* traceback_name = init_record.traceback_name;

    static constexpr struct {
        const Constant* name;
        int line;
    } credentials[] = {
        {&str::db_user, line::init_user},
        {&str::db_password, line::init_password},
        {&str::db_host, line::init_host},
        {&str::db_name, line::init_name},
    };
    for (size_t i = 0; i < 4; ++i) {
        if (PyObject_SetAttr(self, credentials[i].name->get(), values[i + 1]) < 0) {
            return runtime::fail(traceback_name, credentials[i].line);
        }
    }
    if (PyObject_SetAttr(self, str::db.get(), Py_None) < 0) {
        return runtime::fail(traceback_name, line::init_db);
    }

    Ref status = Ref::consume(PyDict_New());
    if (!status || PyDict_SetItem(status.get(), str::connected.get(), Py_False) < 0 ||
        PyDict_SetItem(status.get(), str::message.get(), Py_None) < 0 ||
        PyObject_SetAttr(self, str::connection_status.get(), status.get()) < 0) {
        return runtime::fail(traceback_name, line::init_status);
    }
    Py_RETURN_NONE;
}

PyObject* connect(const Arguments& values)
{
    return open_and_report(connect_method, values[0]);
}

PyObject* getdbinstance(const Arguments& values)
{
    return open_and_report(getdbinstance_method, values[0]);
}

}  // namespace

MethodRecord init_record{
    .def = method_def<init_record, init>("__init__"),
    .name = str::dunder_init,
    .qualname = str::qual_db_init,
    .traceback_name = "tolvenarch.DatabaseConnector.__init__",
    .line = 17,
    .required = 1,
    .parameters = 5,
    .locals = {&str::self, &str::db_user, &str::db_password, &str::db_host, &str::db_name},
    .defaults = {Default::none, Default::none, Default::none, Default::none, Default::none},
};

MethodRecord connect_record{
    .def = method_def<connect_record, connect>("connect"),
    .name = str::connect,
    .qualname = str::qual_db_connect,
    .traceback_name = "tolvenarch.DatabaseConnector.connect",
    .line = 25,
    .required = 1,
    .parameters = 1,
    .locals = {&str::self, &str::e},
};

MethodRecord getdbinstance_record{
    .def = method_def<getdbinstance_record, getdbinstance>("getdbinstance"),
    .name = str::getdbinstance,
    .qualname = str::qual_db_getdbinstance,
    .traceback_name = "tolvenarch.DatabaseConnector.getdbinstance",
    .line = 42,
    .required = 1,
    .parameters = 1,
    .locals = {&str::self, &str::e},
};

}  // namespace tolvenarch::database
