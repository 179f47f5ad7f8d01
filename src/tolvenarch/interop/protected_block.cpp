#include "interop/protected_block.hpp"

namespace tolvenarch::runtime {

ProtectedBlock::ProtectedBlock(const char* traceback_name) noexcept
    : traceback_name_(traceback_name),
      // The current frame's own slot, None included: inside a generator that
      // handles nothing, restoring an outer frame's exception there would
      // leave the generator handling it.
      saved_(Ref::retain(PyThreadState_Get()->exc_info->exc_value))
{
}

ProtectedBlock::~ProtectedBlock()
{
    if (handling_) {
        PyErr_SetHandledException(saved_.get());
    }
}

Ref ProtectedBlock::enter_handler(int line)
{
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        add_traceback(traceback_name_, line);
        return Ref();
    }
    add_traceback(traceback_name_, line);
    // In 3.12 the raised exception is already normalised and carries its
    // traceback, the entry just added included.
    Ref caught = Ref::consume(PyErr_GetRaisedException());
    PyErr_SetHandledException(caught.get());
    handling_ = true;
    return caught;
}

}  // namespace tolvenarch::runtime
