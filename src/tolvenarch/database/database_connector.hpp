// DatabaseConnector's three methods, as the class creation needs them.
#pragma once

#include "core/ref.hpp"

namespace tolvenarch::database {

extern PyMethodDef init_def;
extern PyMethodDef connect_def;
extern PyMethodDef getdbinstance_def;

}  // namespace tolvenarch::database
