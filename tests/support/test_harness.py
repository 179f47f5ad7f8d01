"""The scenario runner and the stand-ins themselves: a crash must fail the
test, and the stand-ins must satisfy the module's import statements the
way Python itself runs them."""

from __future__ import annotations

import pytest

from support.scenario import run_scenario


@pytest.mark.parametrize(
    "script, shown",
    [
        ("import os; os.abort()", "killed by signal"),
        ("import sys; sys.exit(3)", "exit status 3"),
        ("x = 1", "did not report"),
    ],
)
def test_crash_or_silence_fails_the_test(script, shown):
    with pytest.raises(pytest.fail.Exception, match=shown):
        run_scenario(script)


def test_path_comes_first_and_params_arrive(standins):
    result = run_scenario(
        """
        import sys, langchain
        print("visible")
        report(first=sys.path[0], langchain=langchain.__file__, params=PARAMS)
        """,
        path=[standins.path],
        params={"n": [1, 2]},
    )
    assert result.data["first"] == standins.path
    assert result.data["langchain"].startswith(standins.path)
    assert result.data["params"] == {"n": [1, 2]}
    assert result.output == "visible\n"


def test_standins_satisfy_the_statements_in_python(standins):
    standins.add_pymysql()
    data = run_scenario(
        """
        from langchain.agents import create_sql_agent
        from langchain.agents.agent_toolkits import SQLDatabaseToolkit
        from langchain.sql_database import SQLDatabase
        from langchain.llms.openai import OpenAI
        from langchain.agents import AgentExecutor
        from langchain.agents.agent_types import AgentType
        from langchain.chat_models import ChatOpenAI
        from sqlalchemy import create_engine
        import os
        from langchain.agents import *
        from langchain.llms import OpenAI
        from langchain.sql_database import SQLDatabase
        import pymysql
        import standin_registry
        agent = create_sql_agent(llm="m", toolkit="t", verbose=True,
                                 agent_type=AgentType.ZERO_SHOT_REACT_DESCRIPTION)
        report(
            runs=standin_registry.runs,
            answer=agent.run("q"),
            handle=repr(SQLDatabase.from_uri("mysql+pymysql://u:p@h/d")),
            calls=[c[0] for c in standin_registry.calls],
            private_copied="_private_helper" in globals(),
            openai=OpenAI.offered_by,
        )
        """,
        path=[standins.path],
    ).data
    assert data["runs"] == [
        "langchain",
        "langchain.agents",
        "langchain.agents.agent_toolkits",
        "langchain.sql_database",
        "langchain.llms",
        "langchain.llms.openai",
        "langchain.agents.agent_types",
        "langchain.chat_models",
        "pymysql",
    ]
    assert data["answer"] == "answer: q"
    assert data["handle"] == "<stand-in SQLDatabase mysql+pymysql://u:p@h/d>"
    assert data["calls"] == ["create_sql_agent", "AgentExecutor.run", "SQLDatabase.from_uri"]
    assert not data["private_copied"]
    assert data["openai"] == "langchain.llms"
