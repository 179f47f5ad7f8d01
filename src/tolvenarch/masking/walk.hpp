// The walk over the model, the toolkit and the agent for the secrets they
// hold: plain strings in fields whose names say they are secret or that a
// LangChain model declares secret, pydantic SecretStr/SecretBytes values and
// the passwords of URLs.
#pragma once

#include <span>

#include "core/ref.hpp"

namespace tolvenarch::masking {

// How far the walk goes: levels below each root, and objects in all.
inline constexpr int max_depth = 12;
inline constexpr Py_ssize_t max_objects = 20000;

// A list of the distinct secret texts found, longest first, or null with an
// exception set; `complete` tells whether the walk reached everything (an
// object past max_depth or beyond max_objects leaves it false).
//
// A value is secret when any path reaches it under a secret name. The walk
// reads instance dictionaries, __slots__ and the items of dicts, lists,
// tuples and sets directly, so no __getattr__, property or other attribute
// hook runs; the calls into Python code are get_secret_value(), once per
// type the lc_secrets of LangChain models, and the str and repr of a value
// under a secret name that the walk does not read whole (a deque, a
// bytearray, a mapping proxy, an instance of a class): those printed forms
// are secrets themselves. It stops at code, modules, types and SQL schema
// objects. May throw std::bad_alloc.
Ref collect(std::span<PyObject* const> roots, bool& complete);

}  // namespace tolvenarch::masking
