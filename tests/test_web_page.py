"""The web page in a real browser: Debian's Chromium, headless, driven by
Playwright, on the sample shop. A question typed and sent with Enter shows
the answer, the SQL, its rows as a table, a chart with one mark per row and a
CSV download of the same rows; values from the database stay text; a model
server that fails shows its line. The page fetches nothing but its own
server's files."""

from __future__ import annotations

import contextlib
import csv
import re
import secrets
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

import pytest

from support.demo import ROOT, running_model_server, shop  # noqa: F401 - fixtures
from support.web import chromium, web_server

SCREENSHOTS = ROOT / "build" / "web-page"
MARKUP = "<img src=x onerror=alert(1)>"


@pytest.fixture(scope="module")
def browser() -> Iterator[Any]:
    with chromium() as browser:
        yield browser


@pytest.fixture(scope="module")
def offline_page(shop):
    with web_server(shop.reader_env()) as server:
        yield server


@dataclass
class Tab:
    """One browser tab on the page, with what went wrong in it."""

    page: Any
    foreign: list[str] = field(default_factory=list)
    dialogs: list[str] = field(default_factory=list)
    errors: list[str] = field(default_factory=list)

    def ask(self, question: str) -> None:
        self.page.fill("#question", question)
        self.page.press("#question", "Enter")
        self.page.wait_for_selector("#result:not([hidden]), #error:not([hidden])")
        self.page.wait_for_selector("#ask:not([disabled])")

    def text(self, selector: str) -> str:
        return str(self.page.text_content(selector))

    def assert_clean(self, *statuses: int) -> None:
        """Nothing fetched from elsewhere, no dialog, no error but the
        browser's note of each answer with one of `statuses`."""
        notes = [
            f"Failed to load resource: the server responded with a status of {status} "
            for status in statuses
        ]
        assert self.foreign == [] and self.dialogs == []
        assert [e for e in self.errors if not any(e.startswith(n) for n in notes)] == []


@contextlib.contextmanager
def open_tab(browser: Any, url: str) -> Iterator[Tab]:
    context = browser.new_context(accept_downloads=True, viewport={"width": 1200, "height": 900})
    page = context.new_page()
    tab = Tab(page)

    def only_own(route: Any) -> None:
        if route.request.url.startswith(url):
            route.continue_()
        else:
            tab.foreign.append(route.request.url)
            route.abort()

    page.route("**/*", only_own)
    page.on("dialog", lambda dialog: (tab.dialogs.append(dialog.message), dialog.dismiss()))
    page.on("pageerror", lambda exc: tab.errors.append(str(exc)))
    page.on("console", lambda message: message.type == "error" and tab.errors.append(message.text))
    page.goto(url)
    page.wait_for_selector("#examples:not([hidden])")
    try:
        yield tab
    finally:
        context.close()


@pytest.fixture
def tab(browser, offline_page) -> Iterator[Tab]:
    with open_tab(browser, offline_page.url) as tab:
        yield tab


def shown_table(tab: Tab) -> tuple[list[str], list[list[str]]]:
    table = tab.page.locator(".statement table")
    head = table.locator("thead th").all_text_contents()
    rows = [row.locator("td").all_text_contents() for row in table.locator("tbody tr").all()]
    return head, rows


def chart_marks(tab: Tab, kind: str) -> int:
    tab.page.wait_for_selector(".chart .main-svg")
    marks = ".chart .trace.bars .point" if kind == "bar" else ".chart .scatterlayer .points path"
    return tab.page.locator(marks).count()


@pytest.mark.parametrize(
    "question, chart",
    [
        ("Who are the top 3 customers?", "bar"),
        ("How many orders were placed each year?", "line"),
        ("How many products are there in each category?", "bar"),
        ("How many orders were placed in 2024?", None),
    ],
    ids=["top-customers", "per-year", "per-category", "one-number"],
)
def test_a_question_shows_answer_sql_rows_chart_and_csv(tab, shop, question, chart, request):
    tab.ask(question)
    sql = tab.text(".statement pre code")
    assert sql.startswith("SELECT ")
    # The rows as the database gives them to an account of its own.
    rows = [[str(value) for value in row] for row in shop.execute(sql)]
    head, shown = shown_table(tab)
    assert shown == rows and len(head) == len(rows[0])
    assert rows[0][0] in tab.text("#answer")
    assert tab.text("#meta").endswith(" s · model: offline stand-in model")
    assert tab.page.locator("#history li").last.text_content() == question

    if chart is None:
        assert tab.page.locator(".chart").count() == 0
    else:
        assert tab.page.get_attribute(".chart", "data-kind") == chart
        assert chart_marks(tab, chart) == len(rows)

    with tab.page.expect_download() as download:
        tab.page.click("text=Download CSV")
    with open(download.value.path(), newline="", encoding="utf-8") as file:
        assert list(csv.reader(file)) == [head, *rows]

    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    tab.page.screenshot(path=SCREENSHOTS / f"{request.node.callspec.id}.png", full_page=True)
    tab.assert_clean()


def test_an_unknown_question_gets_its_one_line_answer(tab):
    tab.ask("What is the weather in Paris?")
    assert tab.text("#answer").startswith(
        "I cannot answer that question. I am the offline stand-in model"
    )
    assert tab.text("#statements") == "The agent ran no SQL."
    assert tab.page.is_hidden("#error")
    tab.assert_clean()


@pytest.fixture
def markup_customers(shop) -> Iterator[list[str]]:
    """The three customers who spent the most, named with markup for a while:
    HTML's, the few tags and entities that Plotly reads in a text, and a
    spreadsheet's formula."""
    names = [
        MARKUP,
        '<b>bold</b> &amp; <a href="javascript:alert(2)">link</a>',
        '=HYPERLINK("http://evil.example", "-1")',
    ]
    top = shop.execute(
        "SELECT c.id, c.name FROM customers c JOIN orders o ON o.customer_id = c.id"
        " JOIN order_items oi ON oi.order_id = o.id GROUP BY c.id, c.name"
        " ORDER BY SUM(oi.quantity * oi.unit_price) DESC LIMIT 3"
    )
    for (customer, _), name in zip(top, names):
        shop.execute("UPDATE customers SET name = %s WHERE id = %s", (name, customer))
    try:
        yield names
    finally:
        for customer, name in top:
            shop.execute("UPDATE customers SET name = %s WHERE id = %s", (name, customer))


def test_values_holding_markup_are_shown_as_text(tab, markup_customers):
    tab.ask("Who are the top 3 customers?")
    _, rows = shown_table(tab)
    assert [row[0] for row in rows] == markup_customers
    assert all(name in tab.text("#answer") for name in markup_customers)
    assert tab.page.locator("#history li").last.text_content() == "Who are the top 3 customers?"
    assert chart_marks(tab, "bar") == 3
    assert tab.page.locator(".chart .xtick text").all_text_contents() == markup_customers
    # No element came of them, anywhere in the page, and no script ran.
    assert tab.page.locator("img, b, .chart a").count() == 0
    # In the CSV a spreadsheet reads the formula as text.
    with tab.page.expect_download() as download:
        tab.page.click("text=Download CSV")
    with open(download.value.path(), newline="", encoding="utf-8") as file:
        names = [row[0] for row in csv.reader(file)][1:]
    assert names == [*markup_customers[:2], "'" + markup_customers[2]]
    tab.page.wait_for_timeout(300)
    tab.assert_clean()


@pytest.fixture(scope="module")
def model_page(shop):
    with running_model_server() as model:
        env = shop.reader_env(
            OPENAI_API_KEY=f"sk-test-{secrets.token_hex(8)}",
            OPENAI_BASE_URL=model.url,
            TOLVENARCH_DEMO_MODEL="tiny-local",
        )
        with web_server(env) as server:
            yield model, server


# Holds every later progress request of the page for two seconds.
SLOW_PROGRESS = """() => {
    const direct = window.fetch;
    window.fetch = (url, ...rest) =>
        String(url).includes("/api/progress")
            ? new Promise((resolve) => setTimeout(resolve, 2000)).then(() => direct(url, ...rest))
            : direct(url, ...rest);
}"""


def test_with_a_model_server_progress_tokens_and_a_failure_line(browser, model_page):
    model, server = model_page
    with open_tab(browser, server.url) as tab:
        model.mode, model.delay = "slow", 1.0
        tab.page.fill("#question", "How many orders were placed in 2024?")
        tab.page.press("#question", "Enter")
        # The second call of the model reads what the query tool returned.
        tab.page.wait_for_selector(
            "#progress:has-text('Step 2: asking the model, with what sql_db_query returned')"
        )
        # A progress request still out when the answer comes must not keep
        # the progress line on screen beside it.
        tab.page.evaluate(SLOW_PROGRESS)
        tab.page.wait_for_selector("#result:not([hidden])")
        assert tab.text("#meta").endswith(
            f" s · model: tiny-local · {2 * model.USAGE['total_tokens']} tokens"
        )
        assert tab.page.is_hidden("#progress")

        model.mode = "http-error"
        tab.ask("How many orders are there?")
        assert tab.text("#error") == (
            f"The model server at {model.url} answered with HTTP 500: the model fell over"
        )
        assert tab.page.is_hidden("#result")
        assert tab.page.get_attribute("#history li:last-child", "class") == "failed"
        tab.assert_clean(502)


def test_the_readme_names_the_page_on_its_first_screen_with_a_picture():
    readme = (ROOT / "README.md").read_text()
    assert "scripts/demo --web" in "\n".join(readme.splitlines()[:25])
    pictures = re.findall(r"!\[[^]]*\]\(([^)]+)\)", readme)
    assert "examples/web-page.png" in pictures
    assert all((ROOT / picture).is_file() for picture in pictures)
