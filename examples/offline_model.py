"""An offline stand-in for a language model, made for the sample shop database.

It is no language model: it recognises a handful of question shapes about the
sample shop (orders per year, revenue, top customers, products per category,
...) with regular expressions. For those it answers in the ReAct format that
LangChain's zero-shot SQL agent expects: first an action asking the
`sql_db_query` tool to run one SQL statement, then, once the prompt holds the
tool's observation, a final answer built from the rows in that observation.
The SQL really runs on the server; only the model is a stand-in. Any other
question gets a final answer saying that it cannot be answered, at once.
"""

from __future__ import annotations

import ast
import dataclasses
import datetime
import re
from collections.abc import Callable, Sequence
from decimal import Decimal
from typing import Any

from langchain_core.callbacks import CallbackManagerForLLMRun
from langchain_core.language_models.llms import LLM

LABEL = "offline stand-in model"

Rows = list[tuple[Any, ...]]

_NUMBER_WORDS = {
    "one": 1,
    "two": 2,
    "three": 3,
    "four": 4,
    "five": 5,
    "six": 6,
    "seven": 7,
    "eight": 8,
    "nine": 9,
    "ten": 10,
}


@dataclasses.dataclass(frozen=True)
class Shape:
    """One kind of question: the patterns that recognise it (matched against
    the whole normalised question), the SQL that answers it and the sentence
    made from the rows."""

    topic: str
    example: str
    patterns: tuple[str, ...]
    sql: Callable[[dict[str, str]], str]
    answer: Callable[[Rows, dict[str, str]], str]


def _count_of(n: Any, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def _money(value: Any) -> str:
    return f"{Decimal(value):,.2f}"


def _listing(items: Sequence[str]) -> str:
    if len(items) <= 1:
        return "".join(items)
    return ", ".join(items[:-1]) + " and " + items[-1]


def _year_clause(groups: dict[str, str], column: str) -> str:
    year = groups.get("year")
    return f" WHERE YEAR({column}) = {int(year)}" if year else ""


def _in_year(groups: dict[str, str]) -> str:
    year = groups.get("year")
    return f" in {year}" if year else ""


def _top_n(groups: dict[str, str]) -> int:
    n = groups.get("n")
    if not n:
        return 3
    return _NUMBER_WORDS[n] if n in _NUMBER_WORDS else max(1, min(int(n), 30))


_REVENUE_SQL = (
    "SELECT SUM(oi.quantity * oi.unit_price) FROM order_items oi "
    "JOIN orders o ON o.id = oi.order_id"
)

_TOP_CUSTOMERS_SQL = (
    "SELECT c.name, SUM(oi.quantity * oi.unit_price) AS spent FROM customers c "
    "JOIN orders o ON o.customer_id = c.id JOIN order_items oi ON oi.order_id = o.id "
    "GROUP BY c.id, c.name ORDER BY spent DESC LIMIT {n}"
)

_YEAR = r"(?P<year>(?:19|20)\d\d)"
_NUMBER = r"(?P<n>\d{1,2}|" + "|".join(_NUMBER_WORDS) + ")"
_COUNTRY = r"(?P<country>[a-z]+(?: [a-z]+)?)"

SHAPES: tuple[Shape, ...] = (
    Shape(
        topic="the number of orders in one year",
        example="How many orders were placed in 2024?",
        patterns=(
            rf"how many orders (?:were |have been |did we get |did customers place )?"
            rf"(?:placed |made |received )?(?:in|during) {_YEAR}",
            rf"(?:what (?:is|was) )?the (?:number|count) of orders (?:placed )?in {_YEAR}",
        ),
        sql=lambda g: "SELECT COUNT(*) FROM orders" + _year_clause(g, "ordered_on"),
        answer=lambda rows, g: (
            f"{_count_of(rows[0][0], 'order')} "
            f"{'was' if rows[0][0] == 1 else 'were'} placed in {g['year']}."
        ),
    ),
    Shape(
        topic="the number of orders per year",
        example="How many orders were placed each year?",
        patterns=(
            r"how many orders (?:were placed |were there |are there )?(?:per|each|every|by) year",
            r"(?:what (?:is|was|are) )?the (?:number|count) of orders (?:per|by|each) year",
            r"orders (?:per|by) year",
        ),
        sql=lambda g: (
            "SELECT YEAR(ordered_on) AS year, COUNT(*) AS orders FROM orders "
            "GROUP BY YEAR(ordered_on) ORDER BY year"
        ),
        answer=lambda rows, g: (
            "Orders placed per year: " + ", ".join(f"{year}: {count}" for year, count in rows) + "."
        ),
    ),
    Shape(
        topic="the number of orders",
        example="How many orders are there?",
        patterns=(
            r"how many orders (?:are there|have been placed|were placed|do we have)"
            r"(?: in total| altogether)?",
            r"how many orders(?: in total| altogether)?",
        ),
        sql=lambda g: "SELECT COUNT(*) FROM orders",
        answer=lambda rows, g: f"{_count_of(rows[0][0], 'order')} in total.",
    ),
    Shape(
        topic="the customers who spent the most",
        example="Who are the top 3 customers?",
        patterns=(
            rf"(?:who|which) (?:are|were) (?:the |our )?(?:top|best|biggest) (?:{_NUMBER} )?"
            r"customers(?: by (?:spending|revenue|sales))?",
            rf"(?:list |show(?: me)? )?(?:the |our )?(?:top|best|biggest) (?:{_NUMBER} )?"
            r"customers(?: by (?:spending|revenue|sales))?",
            r"which customers? spent the most",
        ),
        sql=lambda g: _TOP_CUSTOMERS_SQL.format(n=_top_n(g)),
        answer=lambda rows, g: (
            f"The top {_count_of(len(rows), 'customer')} by spending "
            f"{'is' if len(rows) == 1 else 'are'} "
            + _listing([f"{name} ({_money(spent)})" for name, spent in rows])
            + "."
        ),
    ),
    Shape(
        topic="revenue",
        example="What was the total revenue in 2024?",
        patterns=(
            rf"(?:what (?:is|was) )?(?:the |our )?(?:total )?(?:revenue|sales)(?: in {_YEAR})?",
            rf"how much revenue (?:did we make|was made|was there|did the shop make)"
            rf"(?: in {_YEAR})?",
        ),
        sql=lambda g: _REVENUE_SQL + _year_clause(g, "o.ordered_on"),
        answer=lambda rows, g: (
            f"There was no revenue{_in_year(g)}."
            if rows[0][0] is None
            else f"The total revenue{_in_year(g)} was {_money(rows[0][0])}."
        ),
    ),
    Shape(
        topic="products per category",
        example="How many products are there in each category?",
        patterns=(
            r"how many products (?:are there |do we have |are )?(?:in each|per|by|for each) category",
            r"(?:what (?:is|are) )?the (?:number|count) of products (?:per|by|in each) category",
            r"products per category",
        ),
        sql=lambda g: "SELECT category, COUNT(*) FROM products GROUP BY category ORDER BY category",
        answer=lambda rows, g: (
            "Products per category: "
            + ", ".join(f"{category}: {count}" for category, count in rows)
            + "."
        ),
    ),
    Shape(
        topic="the best-selling product",
        example="What is the best-selling product?",
        patterns=(
            r"(?:what|which) (?:is|was) (?:the |our )?(?:best[- ]?selling|most popular|top[- ]selling)"
            r" product",
            r"(?:what|which) product (?:sold|sells|has sold) the most(?: units)?",
            r"(?:the )?best[- ]?selling product",
        ),
        sql=lambda g: (
            "SELECT p.name, SUM(oi.quantity) AS units FROM products p "
            "JOIN order_items oi ON oi.product_id = p.id "
            "GROUP BY p.id, p.name ORDER BY units DESC, p.name LIMIT 1"
        ),
        answer=lambda rows, g: (
            f"The best-selling product is {rows[0][0]}, with {_count_of(rows[0][1], 'unit')} sold."
        ),
    ),
    Shape(
        topic="the most expensive product",
        example="What is the most expensive product?",
        patterns=(
            r"(?:what|which) (?:is|was) (?:the |our )?most expensive product",
            r"(?:the )?most expensive product",
        ),
        sql=lambda g: "SELECT name, price FROM products ORDER BY price DESC, name LIMIT 1",
        answer=lambda rows, g: (
            f"The most expensive product is {rows[0][0]}, at {_money(rows[0][1])}."
        ),
    ),
    Shape(
        topic="the number of customers",
        example="How many customers are from Sweden?",
        patterns=(
            rf"how many customers(?: are there| do we have)?"
            rf"(?: (?:are |live |are based )?(?:from|in) {_COUNTRY})?",
        ),
        sql=lambda g: (
            "SELECT COUNT(*) FROM customers"
            + (f" WHERE country = '{g['country'].title()}'" if g.get("country") else "")
        ),
        answer=lambda rows, g: (
            f"{_count_of(rows[0][0], 'customer')} "
            f"{'is' if rows[0][0] == 1 else 'are'} from {g['country'].title()}."
            if g.get("country")
            else f"There {'is' if rows[0][0] == 1 else 'are'} {_count_of(rows[0][0], 'customer')}."
        ),
    ),
)


def normalise(question: str) -> str:
    text = " ".join(question.lower().split())
    return text.rstrip("?.! ")


def recognise(question: str) -> tuple[Shape, dict[str, str]] | None:
    """The first shape one of whose patterns matches the whole question."""
    text = normalise(question)
    for shape in SHAPES:
        for pattern in shape.patterns:
            match = re.fullmatch(pattern, text)
            if match:
                groups = {k: v for k, v in match.groupdict().items() if v is not None}
                return shape, groups
    return None


def refusal() -> str:
    examples = "; ".join(f'"{shape.example}"' for shape in SHAPES)
    return (
        f"I cannot answer that question. I am the {LABEL}, not a language model: "
        f"I only recognise a few questions about the sample shop, such as {examples}. "
        "Set OPENAI_API_KEY to ask a real model."
    )


def _literal(node: ast.AST) -> Any:
    if isinstance(node, ast.Constant):
        return node.value
    if isinstance(node, (ast.List, ast.Tuple)):
        items = [_literal(element) for element in node.elts]
        return items if isinstance(node, ast.List) else tuple(items)
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub):
        return -_literal(node.operand)
    if isinstance(node, ast.Call) and not node.keywords:
        name = ast.unparse(node.func)
        args = [_literal(arg) for arg in node.args]
        if name in ("Decimal", "decimal.Decimal"):
            return Decimal(*args)
        if name == "datetime.date":
            return datetime.date(*args)
        if name == "datetime.datetime":
            return datetime.datetime(*args)
    raise ValueError(f"unexpected {ast.dump(node)}")


def parse_rows(observation: str) -> Rows:
    """The rows in the text that LangChain's SQL tool gives for a result: the
    repr of a list of tuples, or nothing for no rows."""
    if not observation.strip():
        return []
    value = _literal(ast.parse(observation.strip(), mode="eval").body)
    if not isinstance(value, list) or not all(isinstance(row, tuple) for row in value):
        raise ValueError("not a list of rows")
    return value


def split_prompt(prompt: str) -> tuple[str, str | None]:
    """The question of a zero-shot agent prompt, and the last observation in
    its scratchpad (``None`` before the first tool call)."""
    _, _, tail = prompt.rpartition("\nQuestion: ")
    question = tail.split("\nThought:", 1)[0].strip()
    marker = tail.rfind("\nObservation: ")
    if marker < 0:
        return question, None
    observation = tail[marker + len("\nObservation: ") :]
    end = observation.rfind("\nThought:")
    if end >= 0:
        observation = observation[:end]
    return question, observation.strip()


def reply(prompt: str) -> str:
    """What the stand-in says to a zero-shot SQL agent prompt."""
    question, observation = split_prompt(prompt)
    found = recognise(question)
    if found is None:
        return (
            f"Thought: I am the {LABEL} and do not recognise this question.\n"
            f"Final Answer: {refusal()}"
        )
    shape, groups = found
    if observation is None:
        return (
            f"Thought: I am the {LABEL}. This question asks for {shape.topic}; "
            "one query answers it.\n"
            "Action: sql_db_query\n"
            f"Action Input: {shape.sql(groups)}"
        )
    # The demo tells the model when it sees only the first rows of a result.
    observation = observation.split("\n(only the first ", 1)[0]
    if observation.startswith("Error"):
        answer = f"The query failed on the server: {observation}"
    else:
        try:
            rows = parse_rows(observation)
        except (ValueError, TypeError, SyntaxError):
            rows = None
        if rows is None:
            answer = f"The database answered {observation!r}, which I cannot read."
        elif not rows:
            answer = "The query returned no rows."
        else:
            try:
                answer = shape.answer(rows, groups)
            except (IndexError, TypeError, ValueError, ArithmeticError):
                answer = f"The database answered {observation}, which does not fit the question."
    return f"I now know the final answer.\nFinal Answer: {answer}"


class OfflineShopModel(LLM):
    """A LangChain LLM that answers questions about the sample shop without a
    network or a language model (see the module's description)."""

    @property
    def _llm_type(self) -> str:
        return "tolvenarch-offline-stand-in"

    def _call(
        self,
        prompt: str,
        stop: list[str] | None = None,
        run_manager: CallbackManagerForLLMRun | None = None,
        **kwargs: Any,
    ) -> str:
        text = reply(prompt)
        # Honour the agent's stop sequences as a real model would.
        for token in stop or ():
            text = text.split(token, 1)[0]
        return text
