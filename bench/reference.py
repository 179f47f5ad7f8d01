"""The two classes written in plain Python: what the extension module would
be as a Python source file, with the same attribute reads and writes, the
same calls into LangChain and the same messages.

The benchmark binds `SQLDatabase` and `create_sql_agent` here and in the
module to the same objects (stand-ins or the real ones), so both look them up
in their own globals at each call, as the module does. The one thing this
version does not do is mask secrets: it prints the agent as it is.
"""

from __future__ import annotations

import warnings

with warnings.catch_warnings():
    # LangChain's deprecated import paths, the ones the module binds.
    warnings.simplefilter("ignore")
    from langchain.agents import create_sql_agent
    from langchain.agents.agent_types import AgentType
    from langchain.sql_database import SQLDatabase


class DatabaseConnector:
    def __init__(self, db_user=None, db_password=None, db_host=None, db_name=None):
        self.db_user = db_user
        self.db_password = db_password
        self.db_host = db_host
        self.db_name = db_name
        self.db = None
        self.connection_status = {"connected": False, "message": None}

    def connect(self):
        # None on the left of each comparison, as the module compares.
        if (
            None == self.db_user
            or None == self.db_password
            or None == self.db_host
            or None == self.db_name
        ):
            self.connection_status["message"] = "All database credentials must be provided"
            return self.connection_status
        try:
            self.db = SQLDatabase.from_uri(
                f"mysql+pymysql://{self.db_user}:{self.db_password}@{self.db_host}/{self.db_name}"
            )
            self.connection_status["connected"] = True
            self.connection_status["message"] = "Connection successful"
        except Exception as e:
            self.connection_status["message"] = str(e)
        return self.connection_status

    # The credential test and the URI are written out again, not shared with
    # connect through a helper: that is what the module does, one body per
    # method, and a helper would add a call that the module does not make.
    def getdbinstance(self):
        if (
            None == self.db_user
            or None == self.db_password
            or None == self.db_host
            or None == self.db_name
        ):
            self.connection_status["message"] = "All database credentials must be provided"
            return self.connection_status
        try:
            self.db = SQLDatabase.from_uri(
                f"mysql+pymysql://{self.db_user}:{self.db_password}@{self.db_host}/{self.db_name}"
            )
        except Exception as e:
            self.connection_status["message"] = str(e)
        return self.db


class AgentRunner:
    def __init__(
        self, llm, toolkit, verbose=True, agent_type=AgentType.ZERO_SHOT_REACT_DESCRIPTION
    ):
        self.llm = llm
        self.toolkit = toolkit
        self.verbose = verbose
        self.agent_type = agent_type
        self.agent_runner = None
        self.error = None
        try:
            self.agent_runner = create_sql_agent(
                llm=self.llm,
                toolkit=self.toolkit,
                verbose=self.verbose,
                agent_type=self.agent_type,
            )
            if self.agent_runner is not None:
                print("Agent runner instance:", self.agent_runner)
            else:
                print("Error occurred during initialization.")
        except Exception as e:
            self.error = e
            print("Error occurred:", e)

    def run(self, query):
        if self.agent_runner:
            return self.agent_runner.run(query)
        print("Agent runner is not initialized.")
