// AgentRunner's two methods, as their records give them to class creation.
#pragma once

#include "interop/method_record.hpp"

namespace tolvenarch::agent {

extern runtime::MethodRecord init_record;
extern runtime::MethodRecord run_record;

}  // namespace tolvenarch::agent
