// DatabaseConnector's three methods, as their records give them to class
// creation.
#pragma once

#include "interop/method_record.hpp"

namespace tolvenarch::database {

extern runtime::MethodRecord init_record;
extern runtime::MethodRecord connect_record;
extern runtime::MethodRecord getdbinstance_record;

}  // namespace tolvenarch::database
