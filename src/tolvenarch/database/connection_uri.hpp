// The connection URI that DatabaseConnector hands to SQLDatabase.from_uri.
#pragma once

#include "core/ref.hpp"

namespace tolvenarch::database {

// "mysql+pymysql://" user ":" password "@" host "/" name, from the
// instance's four credentials, each converted to text and escaped for its
// part of the URI.
Ref connection_uri(PyObject* self);

}  // namespace tolvenarch::database
