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
// Plain values (letters and digits of any script, "-", ".", "_", "~") go in
// unchanged in every part.
#include "database/connection_uri.hpp"

#include <algorithm>
#include <array>

#include "core/state.hpp"
#include "interop/lookup.hpp"
#include "interop/text.hpp"

namespace tolvenarch::database {

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

bool is_unreserved(Py_UCS4 c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool is_surrogate(Py_UCS4 c) noexcept
{
    return c >= 0xD800 && c <= 0xDFFF;
}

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
    // One loop per character width, so that reading a character is a load.
    auto scan = [&](const auto* chars) {
        for (Py_ssize_t i = 0; i < length; ++i) {
            Py_UCS4 c = chars[i];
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
    };
    if (kind == PyUnicode_1BYTE_KIND) {
        scan(static_cast<const Py_UCS1*>(data));
    } else if (kind == PyUnicode_2BYTE_KIND) {
        scan(static_cast<const Py_UCS2*>(data));
    } else {
        scan(static_cast<const Py_UCS4*>(data));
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
    return Ref::consume(PyObject_Format(value, nullptr));
}

// Reads one credential, converts it and escapes it for its part of the URI.
Ref uri_piece(PyObject* self, const Constant& name, Ref (*encode)(PyObject*))
{
    Ref value = runtime::get_attr(self, name);
    if (!value) {
        return value;
    }
    Ref text = credential_text(value.get());
    if (!text) {
        return text;
    }
    return encode(text.get());
}

}  // namespace

Ref connection_uri(PyObject* self)
{
    static constexpr struct {
        const Constant* name;
        Ref (*encode)(PyObject*);
    } parts[] = {
        {.name = &str::db_user, .encode = encode_userinfo},
        {.name = &str::db_password, .encode = encode_userinfo},
        {.name = &str::db_host, .encode = encode_host},
        {.name = &str::db_name, .encode = encode_database_name},
    };
    std::array<Ref, std::size(parts)> pieces;
    for (size_t i = 0; i < std::size(parts); ++i) {
        pieces[i] = uri_piece(self, *parts[i].name, parts[i].encode);
        if (!pieces[i]) {
            return Ref();
        }
    }
    // Joined by hand: PyUnicode_Join (with its tuple) or PyUnicode_FromFormat
    // takes connect() over the stand-ins from 1.5 to 1.65-1.8 times plain Python.
    const std::array<PyObject*, 8> all{
        str::uri_scheme.get(), pieces[0].get(), str::uri_colon.get(), pieces[1].get(),
        str::uri_at.get(),     pieces[2].get(), str::uri_slash.get(), pieces[3].get(),
    };
    Py_ssize_t total_length = 0;
    Py_UCS4 max_char = 0;
    for (PyObject* piece : all) {
        total_length += PyUnicode_GET_LENGTH(piece);
        max_char = std::max(max_char, PyUnicode_MAX_CHAR_VALUE(piece));
    }
    return runtime::join_pieces(all, total_length, max_char);
}

}  // namespace tolvenarch::database
