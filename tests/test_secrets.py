"""Secrets in the printed agent: which names say secret, the fields that
LangChain models declare secret (lc_secrets), what is known of a class
when the class changes, and the masking of many secrets in one text."""

import array
import collections
import traceback
import types

import pytest
from langchain_core.load.serializable import Serializable
from sqlalchemy.engine import make_url

import tolvenarch
from support.masking import nested
from tolvenarch import AgentRunner

MASK = "**********"
INSTANCE = "Agent runner instance: "
VALUE = "Zq8-value-of-the-field-91"


class Agent:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.fixture
def report(monkeypatch, capsys):
    """report(llm, text) -> what the constructor prints for an agent whose
    string form is `text`, built over the model `llm`."""

    def report(llm, text, toolkit="toolkit", agent_fields=None):
        agent = Agent(text)
        vars(agent).update(agent_fields or {})
        monkeypatch.setattr(tolvenarch, "create_sql_agent", lambda **kwargs: agent)
        runner = AgentRunner(llm, toolkit)
        out = capsys.readouterr().out
        assert runner.error is None and runner.agent_runner is agent
        assert out.startswith(INSTANCE) and out.endswith("\n")
        return out[len(INSTANCE) : -1]

    return report


# ---------------------------------------------------------------------------
# Names


@pytest.mark.parametrize(
    "name, secret",
    [
        # Names about a secret, not the secret: its kind, where it is kept,
        # what it is called; and the tokens of a model's vocabulary.
        ("auth_mode", False),
        ("authMode", False),
        ("auth_type", False),
        ("token_type", False),
        ("token_url", False),
        ("authorization_url", False),
        ("secrets_dir", False),
        ("password_file", False),
        ("credentials_path", False),
        ("secret_name", False),
        ("eos_token", False),
        ("pad_token", False),
        # Secrets still.
        ("auth", True),
        ("auth_token", True),
        ("oauth_token", True),
        ("token", True),
        ("client_secret", True),
        ("secret_value", True),
        ("Authorization", True),
        ("db_password", True),
        ("password_hash", True),
        ("x-api-key", True),
        ("openai_api_key", True),
        ("access_token", True),
        ("special_auth", True),
        # An acronym is a word of its own before the next capitalised one.
        ("SSHKey", True),
        ("PGPKeys", True),
    ],
)
def test_names_that_describe_a_secret_are_not_one(report, name, secret):
    text = f"{name}={VALUE!r}"
    shown = report(types.SimpleNamespace(**{name: VALUE}), text)
    assert shown == (f"{name}='{MASK}'" if secret else text)


def test_names_made_at_run_time_are_judged_each_time(report):
    # Such a name dies with its dictionary, and the next may take its address.
    for i in range(20):
        name = "".join(["api", "_key" if i % 2 == 0 else "_kex"])
        holder = types.SimpleNamespace()
        vars(holder)[name] = VALUE
        assert report(holder, VALUE) == (MASK if i % 2 == 0 else VALUE)
        del holder, name


# ---------------------------------------------------------------------------
# Fields that LangChain models declare secret


class Endpoint(Serializable):
    endpoint_id: str
    region: str = "eu-west-1"

    @property
    def lc_secrets(self):
        return {"endpoint_id": "ENDPOINT_ID"}


class TenantEndpoint(Endpoint):
    """Declares its own secret only: langchain_core merges the declarations
    of every class up to Serializable."""

    tenant: str = ""
    client: dict = {}

    @property
    def lc_secrets(self):
        return {"tenant": "TENANT", "client.ref": "CLIENT_REF"}


TENANT = "tenant-51c2-4d7e-a001"
REF = "ref-9a8b7c6d5e4f"


@pytest.mark.parametrize(
    "model, text, shown",
    [
        (
            Endpoint(endpoint_id=VALUE),
            f"endpoint_id={VALUE!r} region='eu-west-1'",
            f"endpoint_id='{MASK}' region='eu-west-1'",
        ),
        (
            TenantEndpoint(
                endpoint_id=VALUE, tenant=TENANT, client={"ref": REF, "n": "plain-text-1"}
            ),
            f"{VALUE} {TENANT} {REF} plain-text-1 eu-west-1",
            f"{MASK} {MASK} {MASK} {MASK} eu-west-1",
        ),
    ],
    ids=["declared field", "declared by each class, and a path into a field"],
)
def test_fields_declared_in_lc_secrets_are_masked(report, model, text, shown):
    assert report(model, text) == shown


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_real_models_declared_url_is_masked(report):
    from langchain_community.chat_models.sambanova import ChatSambaStudio

    url = "https://tenant-7731.example.ai/api/v2/predict/generic/ep-51c2"
    model = ChatSambaStudio(sambastudio_url=url, sambastudio_api_key="k-1234567890")
    assert "sambastudio_url" in model.lc_secrets
    shown = report(model, repr(model))
    assert f"sambastudio_url='{MASK}'" in shown
    assert url not in shown


class Failing(Serializable):
    field: str = VALUE

    @property
    def lc_secrets(self):
        raise ValueError("no declaration")


def test_failing_lc_secrets_counts_as_failing_report(monkeypatch, capsys):
    agent = Agent(VALUE)
    monkeypatch.setattr(tolvenarch, "create_sql_agent", lambda **kwargs: agent)
    runner = AgentRunner(Failing(), "toolkit")
    assert capsys.readouterr().out == "Error occurred: no declaration\n"
    assert isinstance(runner.error, ValueError) and runner.agent_runner is agent
    entries = [
        (frame.name, frame.lineno)
        for frame in traceback.extract_tb(runner.error.__traceback__)
        if frame.filename == "tolvenarch/base"
    ]
    assert entries == [("tolvenarch.AgentRunner.__init__", 76)]


# ---------------------------------------------------------------------------
# What is known of a class follows the class


def test_a_class_that_changes_between_constructions_is_looked_at_again(report):
    # Objects of logging are never entered; once the class says it belongs
    # elsewhere, its objects' secrets are masked.
    Holder = type("Holder", (), {"__module__": "logging.handlers"})
    holder = Holder()
    holder.api_key = VALUE
    assert report(holder, VALUE) == VALUE
    Holder.__module__ = "shop.models"
    assert report(holder, VALUE) == MASK


@pytest.mark.parametrize(
    "module, masked",
    [
        # Only a whole module name, or one of its submodules, is passed by.
        ("reports", True),
        ("enumerations.models", True),
        ("sqlalchemy.sqlite_tools", True),
        ("logging.handlers", False),
        ("enum", False),
    ],
)
def test_modules_passed_by_are_told_by_whole_names(report, module, masked):
    Holder = type("Holder", (), {"__module__": module})
    holder = Holder()
    holder.api_key = VALUE
    assert report(holder, VALUE) == (MASK if masked else VALUE)


def test_a_replaced_lc_secrets_is_read_again(report):
    class Model(Serializable):
        code: str = ""

        @property
        def lc_secrets(self):
            return {}

    model = Model(code=VALUE)
    assert report(model, VALUE) == VALUE
    Model.lc_secrets = property(lambda self: {"code": "CODE"})
    assert report(model, VALUE) == MASK


# ---------------------------------------------------------------------------
# Many secrets in one text

SECRETS = [f"sk-{i:03d}-6f1c2d9e8b7a" for i in range(100)]


@pytest.mark.parametrize(
    "fields, text, shown",
    [
        (
            {f"tenant{i}_api_key": s for i, s in enumerate(SECRETS)},
            " ".join(SECRETS * 2),
            " ".join([MASK] * 200),
        ),
        # A secret inside a longer one (also sharing neither end with it),
        # and two that overlap: no piece of either is left.
        (
            {"api_key": "sk-abc-12345678", "token": "sk-abc-12345678-more"},
            "sk-abc-12345678-more and sk-abc-12345678.",
            f"{MASK} and {MASK}.",
        ),
        (
            {"api_key": "sk-abc-12345678", "token": "id-sk-abc-12345678-more"},
            "t=id-sk-abc-12345678-more.",
            f"t={MASK}.",
        ),
        (
            {"api_key": "head-1234-tail", "token": "1234-tail-end99"},
            "[head-1234-tail-end99]",
            f"[{MASK}]",
        ),
        # Secrets alike in their first twenty-four characters and more.
        (
            {f"tenant{i}_api_key": f"sk-proj-abcdefghijklmnop-{i:02d}" for i in range(20)},
            ",".join(f"sk-proj-abcdefghijklmnop-{i:02d}" for i in reversed(range(20))),
            ",".join([MASK] * 20),
        ),
        # A secret that cannot stand in the text takes nothing from the others.
        (
            {"api_key": "ключ-секрет-4242", "token": "sk-abc-12345678"},
            "t=sk-abc-12345678.",
            f"t={MASK}.",
        ),
        # Eight characters, found at the very start of the text and again
        # where no delimiter stands around it.
        ({"api_key": "Zq8-v4l9"}, "Zq8-v4l9 then key=Zq8-v4l9.", f"{MASK} then key={MASK}."),
        # Side by side, each is its own value.
        ({"api_key": VALUE}, VALUE * 2, MASK * 2),
        # Short ones between delimiters, also where two share a delimiter.
        (
            {"password": "pw"},
            "'pw'pw' \"pw\" u:pw@h pwd",
            f"'{MASK}'{MASK}' \"{MASK}\" u:{MASK}@h pwd",
        ),
        # What is left is made as narrow a str as its characters allow.
        ({"api_key": "clé-secrète-4242"}, "key=clé-secrète-4242", f"key={MASK}"),
        ({"api_key": "ключ-секрет-4242"}, "key=ключ-секрет-4242", f"key={MASK}"),
        ({"api_key": "ключ-секрет-4242"}, "naïve ключ-секрет-4242 €", f"naïve {MASK} €"),
        ({"api_key": "secret-\U0001f511-4242"}, "k=secret-\U0001f511-4242 ok", f"k={MASK} ok"),
    ],
    ids=[
        "a hundred secrets",
        "nested",
        "nested, sharing neither end",
        "overlapping",
        "a long shared prefix",
        "wide secret, ASCII text",
        "eight characters",
        "side by side",
        "delimited",
        "Latin-1 secret, ASCII left",
        "wide secret, ASCII left",
        "wide secret, Latin-1 and wide left",
        "astral secret",
    ],
)
def test_every_secret_is_masked_in_one_text(report, fields, text, shown):
    # Equal only if also of the same kind: one-byte, two-byte or four-byte.
    assert report(types.SimpleNamespace(**fields), text) == shown


# ---------------------------------------------------------------------------
# What the walk cannot judge is masked or withheld, never shown

WITHHELD = "(its full report is withheld: it is too large to check for secrets)"


class SetOf(set):
    pass


class FrozenSetOf(frozenset):
    pass


class Pair:
    __slots__ = ("aliases", "passwords")

    def __init__(self, aliases, passwords):
        self.aliases = aliases
        self.passwords = passwords


def shared(build):
    """build(L) with L = [VALUE] reached by a plain name first."""
    return build([VALUE])


def twice():
    inner = types.SimpleNamespace(value=VALUE)
    return types.SimpleNamespace(plain=inner, password=inner)


# Each row: (model, toolkit, fields of the agent), the text the agent
# prints, and the secret that must not show in the report.
CANNOT_SHOW = [
    # A value is secret if any path reaches it under a secret name.
    (shared(lambda L: (types.SimpleNamespace(aliases=L, passwords=L), "t", {})), VALUE, VALUE),
    (shared(lambda L: (types.SimpleNamespace(passwords=L, aliases=L), "t", {})), VALUE, VALUE),
    (
        shared(
            lambda L: (types.SimpleNamespace(aliases=L), types.SimpleNamespace(passwords=L), {})
        ),
        VALUE,
        VALUE,
    ),
    (shared(lambda L: (types.SimpleNamespace(aliases=L), "t", {"passwords": L})), VALUE, VALUE),
    (shared(lambda L: (Pair(L, L), "t", {})), VALUE, VALUE),
    ((twice(), "t", {}), VALUE, VALUE),
    # Values under a secret name that the walk does not take apart: their
    # printed forms are masked, and no iterable is consumed.
    (
        (types.SimpleNamespace(passwords=collections.deque([VALUE])), "t", {}),
        repr(collections.deque([VALUE])),
        VALUE,
    ),
    ((types.SimpleNamespace(passwords=SetOf([VALUE])), "t", {}), repr(SetOf([VALUE])), VALUE),
    ((types.SimpleNamespace(passwords=SetOf([VALUE])), "t", {}), VALUE, VALUE),
    (
        (types.SimpleNamespace(passwords=FrozenSetOf([VALUE])), "t", {}),
        repr(FrozenSetOf([VALUE])),
        VALUE,
    ),
    (
        (types.SimpleNamespace(passwords=bytearray(VALUE.encode())), "t", {}),
        repr(bytearray(VALUE.encode())),
        VALUE,
    ),
    (
        (types.SimpleNamespace(passwords=array.array("u", VALUE)), "t", {}),
        str(array.array("u", VALUE)),
        VALUE,
    ),
    (
        (types.SimpleNamespace(passwords=types.MappingProxyType({"k": VALUE})), "t", {}),
        repr(types.MappingProxyType({"k": VALUE})),
        VALUE,
    ),
    (
        (types.SimpleNamespace(passwords={"k": VALUE}.values()), "t", {}),
        repr({"k": VALUE}.values()),
        VALUE,
    ),
    ((types.SimpleNamespace(passwords={VALUE: 1}.keys()), "t", {}), repr({VALUE: 1}.keys()), VALUE),
    (
        (types.SimpleNamespace(passwords={"k": VALUE}.items()), "t", {}),
        repr({"k": VALUE}.items()),
        VALUE,
    ),
    (
        (types.SimpleNamespace(passwords=[collections.deque([VALUE])]), "t", {}),
        repr([collections.deque([VALUE])]),
        VALUE,
    ),
    (
        (types.SimpleNamespace(config={"token": collections.deque([VALUE])}), "t", {}),
        repr({"token": collections.deque([VALUE])}),
        VALUE,
    ),
    # Bytes whose repr escapes show as that repr.
    (
        (types.SimpleNamespace(password=b"it's-a-long-password"), "t", {}),
        repr(b"it's-a-long-password"),
        "it's-a-long-password",
    ),
    (
        (types.SimpleNamespace(password=b"back\\slash-password"), "t", {}),
        repr(b"back\\slash-password"),
        "slash-password",
    ),
    (
        (types.SimpleNamespace(password=b"\xffpassword-12345"), "t", {}),
        repr(b"\xffpassword-12345"),
        "password-12345",
    ),
    (
        (types.SimpleNamespace(password=b"pass\nword-12345678"), "t", {}),
        repr(b"pass\nword-12345678"),
        "word-12345678",
    ),
    # Past the depth limit the report is withheld.
    ((types.SimpleNamespace(config=nested(13, {"password": VALUE})), "t", {}), VALUE, VALUE),
    # Whatever make_url reads as a URL's password.
    *[
        (
            (types.SimpleNamespace(uri=f"mysql://u:{password}@host/db"), "t", {}),
            repr(f"mysql://u:{password}@host/db"),
            password,
        )
        for password in [
            "pa(ss)word1",
            "pa,ss-word1",
            "pa'ss-word1",
            "pa ss-word1",
            "pa/ss-word1",
            "pa?ss-word1",
            "pa#ss-word1",
            "pa[ss]word1",
        ]
    ],
    (
        (types.SimpleNamespace(uri="mysql://a@b:pass-word-1@host/db"), "t", {}),
        "mysql://a@b:pass-word-1@host/db",
        "pass-word-1",
    ),
    (
        (types.SimpleNamespace(uri="mysql://u:pa%40ss-word1@host/db"), "t", {}),
        "password pa@ss-word1",
        "pa@ss-word1",
    ),
]


CANNOT_SHOW_IDS = [
    "shared, plain name first",
    "shared, secret name first",
    "shared across model and toolkit",
    "shared across model and agent",
    "shared across slots",
    "one object reached twice",
    "deque",
    "set subclass",
    "set subclass, its items",
    "frozenset subclass",
    "bytearray",
    "array of str",
    "mapping proxy",
    "dict values",
    "dict keys",
    "dict items",
    "deque in a list",
    "deque in a dict",
    "bytes with a quote",
    "bytes with a backslash",
    "bytes beyond ASCII",
    "bytes with a newline",
    "past the depth limit",
    *[f"URL password with {c!r}" for c in "(,' /?#["],
    "URL user with an @",
    "URL password unquoted",
]


@pytest.mark.parametrize("roots, text, secret", CANNOT_SHOW, ids=CANNOT_SHOW_IDS)
def test_what_the_walk_cannot_judge_does_not_show(report, roots, text, secret):
    llm, toolkit, agent_fields = roots
    assert secret in text
    shown = report(llm, text, toolkit, agent_fields)
    assert secret not in shown


def test_iterables_are_not_consumed_and_numbers_stay(report):
    items = iter([VALUE])
    generator = (x for x in [VALUE])
    holder = types.SimpleNamespace(passwords=items, tokens=generator, max_tokens=256)
    assert report(holder, "max_tokens=256") == "max_tokens=256"
    assert list(items) == [VALUE] and list(generator) == [VALUE]


@pytest.mark.parametrize("levels, shown", [(12, MASK), (13, f"Agent\n{WITHHELD}")])
def test_the_depth_limit_withholds_the_report(report, levels, shown):
    holder = types.SimpleNamespace(config=nested(levels, {"password": VALUE}))
    assert report(holder, VALUE) == shown


@pytest.mark.parametrize(
    "uri, text, shown",
    [
        # No password: the user part ends at a '/' before any ':'.
        (
            "sqlite://",
            f"{VALUE} https://example.org/wiki/User:Ann@Talk",
            f"{MASK} https://example.org/wiki/User:Ann@Talk",
        ),
        # The password runs to the '@' before the host, ':' and all.
        (
            "mysql+pymysql://u:pa:ss-1234@db/x",
            "at mysql+pymysql://u:pa:ss-1234@db/x",
            f"at mysql+pymysql://u:{MASK}@db/x",
        ),
        # ... and no further: an '@' after it is the host's.
        (
            "mysql://u:pa@ss@host/db",
            "at mysql://u:pa@ss@host/db",
            f"at mysql://u:{MASK}@ss@host/db",
        ),
        (
            "mysql://u:pa(ss)word1@host/db",
            "url='mysql://u:pa(ss)word1@host/db' pa(ss)word1",
            f"url='mysql://u:{MASK}@host/db' {MASK}",
        ),
        ("mysql://u:p%C3%A9-word-1@h/db", "p%C3%A9-word-1 pé-word-1", f"{MASK} {MASK}"),
    ],
)
def test_url_passwords_as_make_url_reads_them(report, uri, text, shown):
    holder = types.SimpleNamespace(uri=uri, api_key=VALUE)
    assert report(holder, text) == shown
    password = make_url(uri).password
    assert password is None or password not in shown


# The shortest texts that hold a URL password, "://:" + one character + "@",
# reached through each kind of container: the walk settles shorter texts
# without a look, so one character fewer must be the only ones passed by.
# The agent shows the password alone, quoted as a field shows it, where no
# URL around it tells it.
@pytest.mark.parametrize("url", ["://:p@", "://:é@", "x://:€@"])
@pytest.mark.parametrize(
    "holder",
    [
        lambda url: types.SimpleNamespace(names={url}),
        lambda url: types.SimpleNamespace(names=[url]),
        lambda url: types.SimpleNamespace(names=(url,)),
        lambda url: types.SimpleNamespace(names={"k": url}),
        lambda url: types.SimpleNamespace(name=url),
    ],
    ids=["set", "list", "tuple", "dict", "field"],
)
def test_the_shortest_url_passwords_are_found_in_any_container(report, holder, url):
    assert report(holder(url), f"['{url[-2]}']") == f"['{MASK}']"
