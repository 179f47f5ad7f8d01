"""Helpers shared by the test modules: scenarios in fresh interpreters
(`scenario`), stand-in package trees (`standins`) and the MySQL test
server (`mysql`)."""
