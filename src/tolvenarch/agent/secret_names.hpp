// Names that say their value is secret: field names, dictionary keys and
// named-tuple fields, judged word by word ("openai_api_key", "apiKey",
// "X-API-Key", "Authorization").
#pragma once

#include "core/ref.hpp"

namespace tolvenarch::agent::secrets {

// False for anything but a str.
bool is_secret_name(PyObject* name);

// The same judgement, remembered for interned strings, which the keys of
// instance dictionaries and class namespaces nearly always are. May throw
// std::bad_alloc.
bool is_secret_key(PyObject* key);

}  // namespace tolvenarch::agent::secrets
