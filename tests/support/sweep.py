"""Allocation-failure sweeps: one path of the module run again and again,
the k-th allocation failing in run k, each run in a forked process of its
own, so that a crash or a hang is one failing point and not the end of the
sweep.

A sweep runs as a scenario (`support.scenario.run_scenario`); its ``setup``
runs once, before any fork, and defines:

``PATH()``
    The path under test: a function of no arguments. It makes its own
    objects, so that every run starts from the same state.
``SUMMARY(result, out)``
    What the path gave, as JSON can hold it, from its result and what it
    wrote to standard output. Called with the hook off.
``RECORDED(result, out)`` (optional)
    True when the path returned normally but recorded its failure where the
    method records failures (a status record, a kept and printed error).
``SECRET`` (optional)
    A text that must never appear in what the path writes.
``ARM(k)``, ``DISARM(exc)`` (optional)
    Another way to make the k-th allocation fail: ``DISARM`` undoes what
    ``ARM`` did and says whether a failure was injected while the path ran
    (``exc`` is what it raised, or ``None``).

The setup makes every function and emits every warning that the path
needs before the hook is armed: CPython 3.12.1 has faults of its own under
failing allocations (a function object that cannot be made drops a
reference to its code object; exception unwinding that cannot allocate
loops forever; ``warnings.warn`` crashes), and this keeps them out. Only
single allocations fail (``_testcapi.set_nomemory(k, k + 1)``).

At each point k the forked child arms the hook, runs ``PATH``, disarms it
and sorts the outcome (the free lists of the common objects are emptied
first, so that what the path makes comes from the allocator):

``"succeeded"``
    returned the summary of an undisturbed run;
``"recorded"``
    returned normally with the failure recorded (``RECORDED``);
``"MemoryError"``
    raised MemoryError, cleanly;
``"interpreter"``
    an outcome that is the interpreter's own, told by `interpreters_own`;
anything else is a fault: a crash or a hang (by signal), a SystemError
anywhere in the exception's chain (a result returned with an exception set,
or none returned without one), any other exception, a different result,
the secret written, or a path that no longer gives its undisturbed summary
once the hook is off (the "works again" check, run in every child).

The sweep ends at its natural end: the first k at which the path succeeds
with no allocation failed (the k-th allocation comes after the path, so a
probe made after it fails instead).
"""

from __future__ import annotations

import textwrap

from support.scenario import run_scenario

# The forked children, the outcome of each point, and the end of the sweep.
_DRIVER = r'''
import collections as _collections
import io as _io
import json as _json
import os as _os
import signal as _signal
import sys as _sys
import faulthandler as _faulthandler
import _testcapi

RECORDED = globals().get("RECORDED", lambda result, out: False)
SECRET = globals().get("SECRET")


def _probe():
    # With the hook still armed: True when one of these allocations is the
    # failing one, that is, when the path itself never reached it.
    try:
        for _ in range(100):
            [None] * 4
    except MemoryError:
        return True
    return False


def _arm(k):
    _testcapi.set_nomemory(k, k + 1)


def _disarm(exc):
    injected = exc is not None or not _probe()
    _testcapi.remove_mem_hooks()
    return injected


ARM = globals().get("ARM", _arm)
DISARM = globals().get("DISARM", _disarm)


def interpreters_own(exc):
    """An outcome of CPython's own, not the module's: the import system's
    module lock cannot be allocated (the thread module reports a failed
    lock allocation as RuntimeError), raised in importlib itself."""
    tb = exc.__traceback__
    last = None
    while tb is not None:
        last = tb.tb_frame.f_code.co_filename
        tb = tb.tb_next
    return (type(exc) is RuntimeError and str(exc) == "can't allocate lock"
            and last is not None and last.startswith("<frozen importlib"))


def _chain(exc):
    seen = []
    while exc is not None and exc not in seen:
        seen.append(exc)
        exc = exc.__cause__ or exc.__context__
    return seen


def _system_errors(exc):
    return [str(e) for e in _chain(exc) if isinstance(e, SystemError)]


def _drain():
    # Empties the free lists of small tuples, lists, dicts and floats, so that
    # the objects the path makes come from the allocator, where they can fail.
    held = [[tuple([None] * size) for _ in range(2001)] for size in range(1, 7)]
    held.append([[] for _ in range(81)])
    held.append([{} for _ in range(81)])
    held.append([float(i) + 0.5 for i in range(101)])
    return held


def _run(k, drain=True):
    out = _io.StringIO()
    out.write("")
    exc = result = None
    injected = True
    held = _drain() if drain else None
    _sys.stdout = out
    if k is not None:
        ARM(k)
    try:
        result = PATH()
    except BaseException as caught:
        exc = caught
    if k is not None:
        injected = DISARM(exc)
    _sys.stdout = _sys.__stdout__
    del held
    return result, exc, out.getvalue(), injected


def _baseline():
    result, exc, text, _ = _run(None)
    if exc is not None:
        return {"kind": "baseline failed", "error": failure(exc), "out": text}
    return {"kind": "baseline", "summary": SUMMARY(result, text), "out": text}


def _sort(k, expected):
    if k is None:
        return _baseline()
    result, exc, text, injected = _run(k)
    outcome = {"k": k, "injected": injected}
    if SECRET is not None and SECRET in text:
        outcome.update(kind="secret written", out=text)
    elif exc is not None:
        errors = _system_errors(exc)
        if errors:
            outcome.update(kind="SystemError", errors=errors, error=failure(exc))
        elif isinstance(exc, MemoryError):
            outcome["kind"] = "MemoryError"
        elif interpreters_own(exc):
            outcome["kind"] = "interpreter"
        else:
            outcome.update(kind="other exception", error=failure(exc))
    else:
        summary = SUMMARY(result, text)
        if summary == expected:
            outcome["kind"] = "succeeded"
        elif RECORDED(result, text):
            outcome["kind"] = "recorded"
        else:
            outcome.update(kind="different result", summary=summary, out=text)
    del result, exc
    # The hook is off: the path must work again as if nothing happened.
    again, again_exc, again_text, _ = _run(None, drain=False)
    if again_exc is not None:
        outcome.update(kind="broken afterwards", error=failure(again_exc))
    elif SUMMARY(again, again_text) != expected:
        outcome.update(kind="broken afterwards", summary=SUMMARY(again, again_text))
    return outcome


def _in_child(k, expected, timeout):
    read_end, write_end = _os.pipe()
    pid = _os.fork()
    if pid == 0:
        _os.close(read_end)
        _signal.alarm(timeout)  # a hang ends as a point killed by SIGALRM
        try:
            data = _json.dumps(_sort(k, expected), default=repr).encode()
        except BaseException as exc:
            data = _json.dumps({"k": k, "kind": "harness error", "error": repr(exc)}).encode()
        with _os.fdopen(write_end, "wb") as pipe:
            pipe.write(data)
        _os._exit(0)
    _os.close(write_end)
    with _os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    _, status = _os.waitpid(pid, 0)
    if _os.WIFSIGNALED(status):
        return {"k": k, "kind": "killed by signal %d" % _os.WTERMSIG(status)}
    if status != 0 or not data:
        return {"k": k, "kind": "exit status %d" % status}
    return _json.loads(data)


_faulthandler.enable()
_params = PARAMS
_first = _in_child(None, None, _params["timeout"])
_expected = _first.get("summary")
_kinds = _collections.Counter()
_faults = []
_ended = False
_k = _swept = 0
while _first["kind"] == "baseline" and _k < _params["max_points"]:
    _outcome = _in_child(_k, _expected, _params["timeout"])
    _kinds[_outcome["kind"]] += 1
    if _outcome["kind"] not in ("succeeded", "recorded", "MemoryError", "interpreter"):
        _faults.append(_outcome)
    if _outcome["kind"] == "succeeded" and not _outcome["injected"]:
        _ended = True
        break
    _swept += 1
    _k += 1 if _k < _params["dense"] else _params["stride"]
report(expected=_expected, baseline=_first, points=_swept, last=_k, ended=_ended, kinds=_kinds,
       faults=_faults[:20], fault_count=len(_faults))
'''


def run_sweep(
    setup: str,
    *,
    path: list[str],
    max_points: int = 20_000,
    timeout: int = 30,
    env: dict[str, str] | None = None,
    total_timeout: float = 900,
    dense: int = 1_000_000,
    stride: int = 1,
) -> dict:
    """Sweeps the path that ``setup`` defines; gives the scenario's report:
    ``expected`` (the undisturbed summary), ``points`` (points swept before
    the natural end), ``last`` (the k of the natural end), ``ended``,
    ``kinds`` (a count of each outcome) and ``faults`` (the first twenty
    faulty points, with ``fault_count``). Every k is swept up to ``dense``,
    every ``stride``-th after it."""
    script = textwrap.dedent(setup) + "\n" + _DRIVER
    result = run_scenario(
        script,
        path=path,
        env=env,
        timeout=total_timeout,
        params={"max_points": max_points, "timeout": timeout, "dense": dense, "stride": stride},
    )
    return result.data


def assert_clean(data: dict) -> None:
    """Every point ended cleanly and the sweep reached its natural end."""
    assert data["baseline"]["kind"] == "baseline", data["baseline"]
    assert data["fault_count"] == 0, data["faults"]
    assert data["ended"], f"no natural end within {data['points']} points: {data['kinds']}"
