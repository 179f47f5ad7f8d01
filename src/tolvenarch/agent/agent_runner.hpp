// AgentRunner's two methods, as the class creation needs them.
#pragma once

#include "core/ref.hpp"

namespace tolvenarch::agent {

extern PyMethodDef init_def;
extern PyMethodDef run_def;

}  // namespace tolvenarch::agent
