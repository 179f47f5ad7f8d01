// Names that say their value is secret: field names, dictionary keys and
// named-tuple fields, judged word by word ("openai_api_key", "apiKey",
// "X-API-Key", "Authorization").
#pragma once

#include <unordered_map>

#include "core/ref.hpp"

namespace tolvenarch::masking {

// False for anything but a str.
bool is_secret_name(PyObject* name);

namespace detail {
// The judgements of immortal strings, by address.
inline std::unordered_map<PyObject*, bool> judged_keys;
inline constexpr size_t max_judged_keys = 8192;
}  // namespace detail

// The same judgement, remembered for interned strings, which the keys of
// instance dictionaries and class namespaces nearly always are. Inline: the
// walk asks it for every key it meets.
inline bool is_secret_key(PyObject* key)
{
    // An immortal string lives as long as the process, so its address names
    // it for good; mortal strings are judged afresh each time.
    if (!PyUnicode_CheckExact(key) || PyUnicode_CHECK_INTERNED(key) < SSTATE_INTERNED_IMMORTAL) {
        return is_secret_name(key);
    }
    auto& judged = detail::judged_keys;
    auto known = judged.find(key);
    if (known != judged.end()) {
        return known->second;
    }
    if (judged.size() >= detail::max_judged_keys) {
        judged.clear();
    }
    bool secret = is_secret_name(key);
    judged.emplace(key, secret);
    return secret;
}

}  // namespace tolvenarch::masking
