// DatabaseConnector's three methods, as their records give them to class
// creation.
#pragma once

#include "interop/method_record.hpp"

namespace tolvenarch::database {

extern MethodRecord init_record;
extern MethodRecord connect_record;
extern MethodRecord getdbinstance_record;

}  // namespace tolvenarch::database
