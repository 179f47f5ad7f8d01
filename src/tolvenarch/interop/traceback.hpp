// Traceback entries: the frames (traceback name, "tolvenarch/base", line)
// that the module adds to the exception leaving one of its steps.
#pragma once

#include "core/ref.hpp"

namespace tolvenarch::runtime {

// Pushes a frame (traceback name, "tolvenarch/base", line) onto the pending
// exception's traceback.
void add_traceback(const char* traceback_name, int line);

// The failure exit of a method: adds the entry and returns null, so that a
// body can `return fail(name, line);` with its temporaries released by scope.
inline PyObject* fail(const char* traceback_name, int line)
{
    add_traceback(traceback_name, line);
    return nullptr;
}

}  // namespace tolvenarch::runtime
