// The `try: ... except Exception as e:` statement of the method bodies:
// the handled exception saved and restored, the entries of the step that
// failed and of the handler's own failing step.
#pragma once

#include "core/ref.hpp"
#include "interop/traceback.hpp"

namespace tolvenarch::runtime {

// The state of one `try: ... except Exception as e:` statement; run_protected
// below is its one use. Construct it on entry (it saves the exception the
// caller is handling); once a handler has been entered, its destructor
// restores that exception, however the handler ends.
class ProtectedBlock {
public:
    explicit ProtectedBlock(const char* traceback_name) noexcept;
    ProtectedBlock(const ProtectedBlock&) = delete;
    ProtectedBlock& operator=(const ProtectedBlock&) = delete;
    ~ProtectedBlock();

    // With an exception pending from the step at `line`: if it is an
    // Exception, adds the traceback entry, makes it the handled exception
    // and returns it (the handler's `e`). Otherwise adds the entry, leaves
    // the exception pending and returns an empty Ref: it leaves the block.
    Ref enter_handler(int line);

private:
    const char* traceback_name_;
    Ref saved_;
    bool handling_ = false;
};

// `try: steps except Exception as e: handler(e)`. `steps(failed_at)` returns
// 0, or -1 with an exception pending and `failed_at` set to the failing
// step's line. `handler(e)` returns 0, or the line of its failing step with
// that step's exception pending (the host has made `e` its context).
// Returns 0 when the statement completes, through the handler or not, and -1
// when an exception leaves it, with its traceback entry added.
template <typename Steps, typename Handler>
int run_protected(const char* traceback_name, Steps&& steps, Handler&& handler)
{
    int handler_line = 0;
    {
        ProtectedBlock block(traceback_name);
        int failed_at = 0;
        if (steps(failed_at) == 0) {
            return 0;
        }
        Ref e = block.enter_handler(failed_at);
        if (!e) {
            return -1;
        }
        handler_line = handler(e.get());
    }
    if (handler_line != 0) {
        add_traceback(traceback_name, handler_line);
        return -1;
    }
    return 0;
}

}  // namespace tolvenarch::runtime
