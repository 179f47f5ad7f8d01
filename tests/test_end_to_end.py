"""The whole path, for real: a MariaDB/MySQL database made by the test,
`DatabaseConnector` opening it, LangChain's `SQLDatabaseToolkit` over the
handle, `AgentRunner` building LangChain's zero-shot ReAct SQL agent with the
real `create_sql_agent`, and `run` answering a question. Only the language
model is scripted: it asks the `sql_db_query` tool for one statement and
builds its final answer from the observation in its next prompt, so the
answer can only be right if the rows really came from the server."""

from __future__ import annotations

import ast
import secrets
from typing import Any

import pytest
from langchain_core.language_models.llms import LLM
from pydantic import Field

import tolvenarch
from tolvenarch import AgentRunner, AgentType, DatabaseConnector, SQLDatabaseToolkit

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

LEADER_SQL = (
    "SELECT c.name, COUNT(*) FROM customers c JOIN orders o ON o.customer_id = c.id "
    "GROUP BY c.id, c.name ORDER BY COUNT(*) DESC LIMIT 1"
)
QUESTION = "Which customer placed the most orders, and how many?"


class ScriptedReActModel(LLM):
    """Answers a zero-shot SQL agent in the ReAct format: an `sql_db_query`
    action first, then a final answer read from the last observation."""

    sql: str
    prompts: list[str] = Field(default_factory=list)
    stops: list[Any] = Field(default_factory=list)

    @property
    def _llm_type(self) -> str:
        return "scripted-react"

    def _call(
        self, prompt: str, stop: list[str] | None = None, run_manager: Any = None, **kwargs: Any
    ) -> str:
        self.prompts.append(prompt)
        self.stops.append(stop)
        # The format instructions above the question show the ReAct words
        # too; the agent's scratchpad follows the question.
        scratchpad = prompt.rpartition("\nQuestion: ")[2]
        marker = scratchpad.rfind("\nObservation: ")
        if marker < 0:
            return (
                "Thought: the orders table answers this.\n"
                f"Action: sql_db_query\nAction Input: {self.sql}"
            )
        observation = scratchpad[marker + len("\nObservation: ") :].split("\nThought:", 1)[0]
        [(name, count)] = ast.literal_eval(observation.strip())
        return f"I now know the final answer.\nFinal Answer: {name} placed {count} orders."


@pytest.fixture
def shop(mysql_database):
    """Customers with orders; one of them, with a name only this database
    knows, has more orders than anyone else. Returns (name, orders)."""
    db = mysql_database
    db.execute("CREATE TABLE customers (id INT PRIMARY KEY, name VARCHAR(80) NOT NULL)")
    db.execute(
        "CREATE TABLE orders (id INT AUTO_INCREMENT PRIMARY KEY, customer_id INT NOT NULL,"
        " FOREIGN KEY (customer_id) REFERENCES customers (id))"
    )
    leader = f"Customer {secrets.token_hex(4)}"
    leader_orders = 7 + secrets.randbelow(20)
    db.execute(
        "INSERT INTO customers VALUES (1, 'Ada Lovelace'), (2, %s), (3, 'Alan Turing')", (leader,)
    )
    for customer, count in ((1, 3), (2, leader_orders), (3, 5)):
        for _ in range(count):
            db.execute("INSERT INTO orders (customer_id) VALUES (%s)", (customer,))
    return leader, leader_orders


@pytest.fixture
def handle(mysql_database):
    """The database handle as `DatabaseConnector` opens it, under an account
    whose password holds characters that mean something in a URI."""
    password = f"p@ss:w/rd%?#{secrets.token_hex(4)}"
    user = mysql_database.create_user(password=password)
    connector = DatabaseConnector(
        user, password, mysql_database.params.host_port, mysql_database.name
    )
    db = connector.getdbinstance()
    assert isinstance(db, tolvenarch.SQLDatabase), connector.connection_status
    assert db is connector.db
    return db, password


def test_question_is_answered_from_the_real_database(shop, handle, capsys):
    leader, leader_orders = shop
    db, password = handle
    llm = ScriptedReActModel(sql=LEADER_SQL)
    toolkit = SQLDatabaseToolkit(db=db, llm=llm)

    runner = AgentRunner(llm, toolkit)
    built = capsys.readouterr().out
    assert runner.error is None
    assert isinstance(runner.agent_runner, tolvenarch.AgentExecutor)
    assert runner.verbose is True and runner.agent_type is AgentType.ZERO_SHOT_REACT_DESCRIPTION
    assert built.startswith("Agent runner instance: ")
    assert password not in built

    answer = runner.run(QUESTION)
    assert answer == f"{leader} placed {leader_orders} orders."

    # The real zero-shot prompt: the question, MySQL, the toolkit's tools;
    # then the rows from the server as the observation.
    first, second = llm.prompts
    assert f"Question: {QUESTION}" in first and "mysql" in first
    for tool in ("sql_db_query", "sql_db_schema", "sql_db_list_tables", "sql_db_query_checker"):
        assert tool in first
    assert f"Observation: [('{leader}', {leader_orders})]" in second
    assert llm.stops == [["\nObservation"]] * 2

    # The agent ran verbose, and the steps named no secret.
    steps = capsys.readouterr().out
    assert "Entering new SQL Agent Executor chain" in steps and leader in steps
    assert password not in steps

    # Each run asks the server afresh.
    db.run("INSERT INTO orders (customer_id) VALUES (2)")
    assert runner.run(QUESTION) == f"{leader} placed {leader_orders + 1} orders."
