# Types of the tolvenarch extension module.
#
# The two classes accept any object for every parameter: the constructors
# store what they are given, and whether it fits is decided by LangChain when
# the database is opened or the agent is built. The LangChain, SQLAlchemy and
# PyMySQL names the module binds at import are re-exported with their own
# types; the names copied from `langchain.agents` by its star import depend
# on the installed LangChain and are typed as Any.

import os as os
from typing import Any

import pymysql as pymysql
from langchain.agents import AgentExecutor as AgentExecutor
from langchain.agents.agent_types import AgentType as AgentType
from langchain_community.agent_toolkits.sql.base import create_sql_agent as create_sql_agent
from langchain_community.agent_toolkits.sql.toolkit import SQLDatabaseToolkit as SQLDatabaseToolkit
from langchain_community.chat_models.openai import ChatOpenAI as ChatOpenAI
from langchain_community.llms.openai import OpenAI as OpenAI
from langchain_community.utilities.sql_database import SQLDatabase as SQLDatabase
from sqlalchemy import create_engine as create_engine

__test__: dict[str, object]

class DatabaseConnector:
    db_user: object
    db_password: object
    db_host: object
    db_name: object
    # The handle of the last successful open, None before the first.
    db: SQLDatabase | None
    # "connected": bool, "message": str | None.
    connection_status: dict[str, object]
    def __init__(
        self,
        db_user: object = None,
        db_password: object = None,
        db_host: object = None,
        db_name: object = None,
    ) -> None: ...
    # Returns the status record.
    def connect(self) -> dict[str, object]: ...
    # Returns the new handle; the status record when a credential is missing;
    # the previous `db` (possibly None) when the open failed.
    def getdbinstance(self) -> SQLDatabase | dict[str, object] | None: ...

class AgentRunner:
    llm: object
    toolkit: object
    verbose: object
    agent_type: object
    # What create_sql_agent returned; None when building the agent failed.
    agent_runner: AgentExecutor | None
    # The exception caught while building or reporting the agent.
    error: BaseException | None
    def __init__(
        self,
        llm: object,
        toolkit: object,
        verbose: object = True,
        agent_type: object = ...,
    ) -> None: ...
    # The agent's answer, unchanged; None (after a printed notice) when there
    # is no agent.
    def run(self, query: object) -> Any: ...

def __getattr__(name: str) -> Any: ...
