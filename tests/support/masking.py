"""A small model of the masking rules in Python, and random object graphs to
hold it against the module with.

The model: a value is secret when any path from the roots reaches it under a
secret name; a secret str shows as itself and, where its repr escapes it, as
the inside of that repr; secret bytes show as the inside of their repr; any
other value under a secret name that is not an exact dict, list, tuple, set
or frozenset shows as its str and its repr. Every string met also gives the
passwords of its URLs (as make_url reads them, raw and unquoted). A form of
letters only, or shorter than eight characters, is masked only between the
delimiters ' ', " " and : @. Each form is found leftmost first, each search
going on where the last match ends; overlapping matches make one mask. URL
passwords of the masked text are masked after that."""

from __future__ import annotations

import collections
import contextlib
import io
import random
import string
import types
from urllib.parse import unquote

MASK = "**********"
MIN_PLAIN = 8
DELIMITERS = [("'", "'"), ('"', '"'), (":", "@")]
SECRET_NAMES = ["password", "api_key", "tokens", "client_secret", "auth", "passwords"]
PLAIN_NAMES = ["name", "aliases", "items", "config", "input_key", "region", "children"]
WHOLE = (dict, list, tuple, set, frozenset)


class Slotted:
    """Fields in slots, each set or left empty."""

    __slots__ = tuple(SECRET_NAMES + PLAIN_NAMES)


def url_password_spans(text):
    spans = []
    pos = 0
    while True:
        marker = text.find("://", pos)
        if marker < 0:
            return spans
        pos = marker + 1
        k = marker + 3
        while k < len(text) and text[k] not in ":/":
            k += 1
        if k == len(text) or text[k] != ":":
            continue
        at = text.find("@", k + 1)
        if at > k + 1 and text[k + 1 : at].strip("*"):
            spans.append((k + 1, at))


MAX_DEPTH = 12


def secrets_of(roots):
    """(the secrets found, whether the walk reached everything)."""
    found = set()
    complete = True

    def add(text):
        if text.strip("*"):
            found.add(text)

    seen = {}
    keep = []  # what seen's ids stand for stays alive
    queue = collections.deque((root, 0, False) for root in roots)
    while queue:
        obj, depth, secret = queue.popleft()
        if isinstance(obj, str):
            if secret:
                add(str.__str__(obj))
            for start, end in url_password_spans(obj):
                add(obj[start:end])
                add(unquote(obj[start:end]))
            continue
        if isinstance(obj, bytes):
            if secret and obj:
                add(bytes.__repr__(obj)[2:-1])
            continue
        if obj is None or isinstance(obj, (int, float)):
            continue
        entered = seen.get(id(obj), 0)
        if entered == 2 or (not secret and entered):
            continue
        if depth > MAX_DEPTH:
            complete = False
            continue
        seen[id(obj)] = 2 if secret else 1
        keep.append(obj)
        if isinstance(obj, dict):
            items = [(v, secret or k in SECRET_NAMES) for k, v in obj.items()]
        elif isinstance(obj, (list, tuple, set, frozenset)):
            items = [(item, secret) for item in obj]
        elif isinstance(obj, Slotted):
            items = [
                (getattr(obj, k), secret or k in SECRET_NAMES)
                for k in Slotted.__slots__
                if hasattr(obj, k)
            ]
        elif hasattr(obj, "__dict__"):
            items = [(v, secret or k in SECRET_NAMES) for k, v in vars(obj).items()]
        else:
            items = []
        queue.extend((item, depth + 1, named) for item, named in items)
        if secret and type(obj) not in WHOLE:
            add(str(obj))
            add(repr(obj))
    return found, complete


def is_letters(text):
    return text.isascii() and text.isalpha()


def forms_of(secret):
    """(form, delimited) for each form in which `secret` may show."""
    forms = [secret]
    inner = repr(secret)[1:-1]
    if inner != secret:
        forms.append(inner)
    letters = is_letters(secret)
    return [(form, letters or len(form) < MIN_PLAIN) for form in forms]


def find_spans(text, form, delimited, spans):
    if not delimited:
        pos = 0
        while (at := text.find(form, pos)) >= 0:
            spans.append((at, at + len(form)))
            pos = at + len(form)
        return
    for left, right in DELIMITERS:
        between = left + form + right
        pos = 0
        while (at := text.find(between, pos)) >= 0:
            spans.append((at + 1, at + len(between) - 1))
            pos = at + len(between) - 1


def merged(spans):
    out = []
    for start, end in sorted(spans):
        if out and start < out[-1][1]:
            out[-1][1] = max(out[-1][1], end)
        else:
            out.append([start, end])
    return out


def masked_copy(text, spans):
    pieces = []
    last = 0
    for start, end in spans:
        pieces += [text[last:start], MASK]
        last = end
    pieces.append(text[last:])
    return "".join(pieces)


def mask(text, found):
    spans = []
    for secret in found:
        for form, delimited in forms_of(secret):
            find_spans(text, form, delimited, spans)
    masked = masked_copy(text, merged(spans))
    return masked_copy(masked, merged(url_password_spans(masked)))


WITHHELD = "(its full report is withheld: it is too large to check for secrets)"


class Agent:
    def __init__(self, text, fields):
        self.text = text
        vars(self).update(fields)

    def __str__(self):
        return self.text


def report(model, toolkit, agent):
    """What the module prints for `agent` built over `model` and `toolkit`."""
    found, complete = secrets_of([model, toolkit, agent])
    if not complete:
        name = vars(agent).get("name")
        head = f"Agent(name={name!r})" if type(name) is str else "Agent"
        return mask(f"{head}\n{WITHHELD}", found)
    return mask(agent.text, found) if found else agent.text


def shown_forms(output, found):
    """The forms of `found` that still show in `output`."""
    left = []
    for secret in found:
        for form, delimited in forms_of(secret):
            candidates = [a + form + b for a, b in DELIMITERS] if delimited else [form]
            left += [c for c in candidates if c in output]
    return left


# ---------------------------------------------------------------------------
# Random cases

ALPHABETS = [
    string.ascii_letters + string.digits + "-_.",
    string.ascii_letters + string.digits + "-_./:@?#()[], '\"\\\n\t%",
    "abcdeéèüß\xa0\xff0123-",
    "абвгдежзий€中文字-12",
    "ab\U0001f511\U0001d518\u20ac-9",
]


def nested(levels, leaf):
    """`leaf` as the innermost of `levels` dicts: a secret that many levels
    below the field that holds the outermost."""
    for _ in range(levels - 1):
        leaf = {"next": leaf}
    return leaf


def random_text(rng, length):
    alphabet = rng.choice(ALPHABETS)
    return "".join(rng.choice(alphabet) for _ in range(length))


def random_secrets(rng):
    count = rng.choice([1, 1, 2, 3, 5, 8, 20]) if rng.random() < 0.97 else rng.randint(50, 200)
    secrets = []
    prefix = random_text(rng, rng.randint(0, 30))
    for _ in range(count):
        shape = rng.random()
        if secrets and shape < 0.2:
            # One inside another, or alike at one end.
            base = rng.choice(secrets)
            secret = (
                random_text(rng, rng.randint(0, 3)) + base + random_text(rng, rng.randint(1, 4))
            )
        elif shape < 0.45:
            secret = prefix + random_text(rng, rng.randint(1, 6))
        elif shape < 0.55:
            secret = random_text(rng, rng.randint(1, 6)) + prefix
        elif shape < 0.6:
            secret = "".join(rng.choice(string.ascii_letters) for _ in range(rng.randint(2, 10)))
        else:
            secret = random_text(rng, rng.randint(1, 24))
        if not secret:
            secret = "x"
        if "*" not in secret:
            secrets.append(secret)
    return secrets or ["fallback-secret-1"]


def random_url(rng, password):
    scheme = rng.choice(["mysql", "mysql+pymysql", "postgresql", "https"])
    user = rng.choice(["u", "admin", "a@b", "x.y"])
    return f"{scheme}://{user}:{password}@{rng.choice(['db', 'h:3306', '[::1]'])}/x"


def random_graph(rng, secrets):
    """A model, a toolkit and fields of the agent over `secrets`, some
    containers reached by more than one path."""
    made = []

    def leaf():
        roll = rng.random()
        if roll < 0.45:
            return rng.choice(secrets)
        if roll < 0.55:
            return rng.choice(secrets).encode("utf-8", "replace")
        if roll < 0.65:
            return random_url(rng, rng.choice(secrets + ["p%40ss-1", "pa(ss)w,1 x"]))
        if roll < 0.7:
            return rng.randint(0, 999)
        return random_text(rng, rng.randint(0, 12))

    def node(depth):
        if made and rng.random() < 0.2:
            return rng.choice(made)
        if depth > 4 or rng.random() < 0.35:
            return leaf()
        kind = rng.choice(
            ["ns", "slots", "dict", "list", "tuple", "set", "deque", "proxy", "bytearray"]
        )
        names = [
            rng.choice(SECRET_NAMES if rng.random() < 0.3 else PLAIN_NAMES)
            for _ in range(rng.randint(0, 4))
        ]
        if kind == "set":
            obj = {x for x in (leaf() for _ in range(rng.randint(0, 3))) if not isinstance(x, int)}
        elif kind == "bytearray":
            obj = bytearray(rng.choice(secrets).encode())
        elif kind in ("list", "deque"):
            obj = [node(depth + 1) for _ in names]
            obj = collections.deque(obj) if kind == "deque" else obj
        elif kind == "tuple":
            obj = tuple(node(depth + 1) for _ in names)
        else:
            obj = {name: node(depth + 1) for name in names}
            if kind == "ns":
                obj = types.SimpleNamespace(**obj)
            elif kind == "slots":
                fields, obj = obj, Slotted()
                for name, value in fields.items():
                    setattr(obj, name, value)
            elif kind == "proxy":
                obj = types.MappingProxyType(obj)
        if isinstance(obj, (list, dict, types.SimpleNamespace, Slotted)):
            made.append(obj)
        return obj

    model = types.SimpleNamespace(
        **{rng.choice(SECRET_NAMES + PLAIN_NAMES): node(1) for _ in range(rng.randint(1, 4))}
    )
    toolkit = node(0) if rng.random() < 0.5 else "toolkit"
    agent_fields = {
        rng.choice(SECRET_NAMES + PLAIN_NAMES): node(1) for _ in range(rng.randint(0, 2))
    }
    agent_fields.pop("text", None)
    if len(secrets) > 20 or rng.random() < 0.2:
        # Many at once, under one secret name.
        held = rng.sample(secrets, rng.randint(1, len(secrets)))
        vars(model)[rng.choice(SECRET_NAMES)] = rng.choice([list, tuple, set])(held)
    if rng.random() < 0.03:
        # Deeper than the walk goes, now and then.
        deep = {rng.choice(SECRET_NAMES): rng.choice(secrets)}
        for _ in range(rng.randint(10, 14)):
            deep = {rng.choice(PLAIN_NAMES): deep}
        vars(model)["children"] = deep
    # A cycle now and then.
    if made and rng.random() < 0.3:
        holder = rng.choice(made)
        if isinstance(holder, list):
            holder.append(model)
        elif isinstance(holder, dict):
            holder[rng.choice(PLAIN_NAMES)] = model
    return model, toolkit, agent_fields


def random_agent_text(rng, secrets, roots):
    pieces = []
    for _ in range(rng.randint(1, 12 if len(secrets) < 20 else 2 * len(secrets))):
        roll = rng.random()
        secret = rng.choice(secrets)
        if roll < 0.3:
            pieces.append(secret)
        elif roll < 0.45:
            pieces.append(repr(secret))
        elif roll < 0.55:
            left, right = rng.choice(DELIMITERS)
            pieces.append(left + secret + right)
        elif roll < 0.62:
            pieces.append(random_url(rng, secret))
        elif roll < 0.67:
            pieces.append(repr(secret.encode("utf-8", "replace")))
        elif roll < 0.72:
            pieces.append(repr(rng.choice(roots)))
        elif roll < 0.75:
            pieces.append("https://example.org/wiki/User:Ann@Talk")
        else:
            pieces.append(random_text(rng, rng.randint(0, 20)))
    return rng.choice(["", " ", ", ", "\n"]).join(pieces)


def random_case(seed):
    """(model, toolkit, agent) for the seed."""
    rng = random.Random(seed)
    secrets = random_secrets(rng)
    model, toolkit, agent_fields = random_graph(rng, secrets)
    text = random_agent_text(rng, secrets, [model, toolkit, agent_fields])
    return model, toolkit, Agent(text, agent_fields)


# ---------------------------------------------------------------------------
# The module against the model

INSTANCE = "Agent runner instance: "


def module_report(model, toolkit, agent):
    """What AgentRunner prints for `agent`, with create_sql_agent already
    set to give it."""
    import tolvenarch

    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        runner = tolvenarch.AgentRunner(model, toolkit)
    assert runner.error is None, runner.error
    printed = out.getvalue()
    assert printed.startswith(INSTANCE) and printed.endswith("\n"), printed[:200]
    return printed[len(INSTANCE) : -1]


def check(seeds, monkeypatch):
    """Puts each seed's case through the module twice and the model once."""
    import tolvenarch

    for seed in seeds:
        model, toolkit, agent = random_case(seed)
        monkeypatch.setattr(tolvenarch, "create_sql_agent", lambda **kwargs: agent)
        expected = report(model, toolkit, agent)
        shown = module_report(model, toolkit, agent)
        assert shown == expected, f"seed {seed}"
        assert module_report(model, toolkit, agent) == shown, f"seed {seed}: second run"
        found, _ = secrets_of([model, toolkit, agent])
        assert shown_forms(shown, found) == [], f"seed {seed}"
