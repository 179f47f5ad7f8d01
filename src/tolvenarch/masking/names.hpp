// Names that say their value is secret: field names, dictionary keys and
// named-tuple fields, judged word by word ("openai_api_key", "apiKey",
// "X-API-Key", "Authorization").
#pragma once

#include "core/ref.hpp"
#include "masking/address_table.hpp"

namespace tolvenarch::masking {

// False for anything but a str.
bool is_secret_name(PyObject* name);

namespace detail {
// 0 for not yet judged, 1 for not secret, 2 for secret.
inline AddressTable<unsigned char, 13> judged_keys;
}  // namespace detail

// The same judgement, remembered for interned strings, which the keys of
// instance dictionaries and class namespaces nearly always are. Inline: the
// walk asks it for every key it meets, and a hand-made table costs a third
// of a standard map's lookup there.
inline bool is_secret_key(PyObject* key)
{
    // An immortal string lives as long as the process, so its address names
    // it for good; mortal strings are judged afresh each time.
    if (!PyUnicode_CheckExact(key) || PyUnicode_CHECK_INTERNED(key) < SSTATE_INTERNED_IMMORTAL) {
        return is_secret_name(key);
    }
    bool fresh = false;
    unsigned char& judged = detail::judged_keys.find(key, fresh);
    if (fresh) {
        judged = is_secret_name(key) ? 2 : 1;
    }
    return judged == 2;
}

}  // namespace tolvenarch::masking
