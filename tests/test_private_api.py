"""The sources use CPython's public C API, and the interpreter's private names
(those that begin with _Py) only where 3.12 offers no public call: each is
listed here with the reason, and a name the list does not hold fails."""

import pathlib
import re

SOURCE = pathlib.Path(__file__).resolve().parent.parent / "src"

ALLOWED = {
    "_PyDict_GetItem_KnownHash": "a global's lookup with the hash computed at import",
    "_PyDict_SetItem_KnownHash": "a namespace insertion with the hash computed at import",
    "_Py_T_OBJECT": "a member that reads None when empty, as a function's own members do",
}

PRIVATE = re.compile(r"\b_Py[A-Za-z0-9_]*")
# What a // comment holds is no use of a name.
COMMENT = re.compile(r"//.*")


def private_names(text):
    return set(PRIVATE.findall(COMMENT.sub("", text)))


def used():
    names = {}
    for path in sorted(SOURCE.rglob("*")):
        if path.suffix in (".cpp", ".hpp"):
            for name in private_names(path.read_text(encoding="utf-8")):
                names.setdefault(name, []).append(str(path.relative_to(SOURCE)))
    return names


def test_private_names_are_on_the_list():
    assert {name: files for name, files in used().items() if name not in ALLOWED} == {}


def test_the_list_holds_only_names_in_use():
    # A name that the sources stop using leaves the list too.
    assert sorted(set(ALLOWED) - set(used())) == []


def test_the_scan_sees_names_in_code_only():
    for text, expected in [
        ("x = _PyDict_GetItem_KnownHash(d, k, h);", {"_PyDict_GetItem_KnownHash"}),
        ("// _PyObject_LookupAttr would do\nPyObject_GetAttr(o, n);", set()),
        ("PyObject* _Py_T_OBJECT_X; Py_ssize_t y;", {"_Py_T_OBJECT_X"}),
        ("my_PyThing(); Py_INCREF(o);", set()),
    ]:
        assert private_names(text) == expected, text
