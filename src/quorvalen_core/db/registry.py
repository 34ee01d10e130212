"""Named databases of an application.

Routers and controllers name the database they work on (``db_config_name``);
``None`` names the application's default database.  A :class:`DatabaseRegistry`
turns such a name into a URL, an engine (created on first use and shared by
every user of that name) and sessions.

Where the URL of a name comes from, first match wins:

1. :meth:`DatabaseRegistry.configure` (or ``default_url=`` of the constructor
   for the default database);
2. the environment: ``QUORVALEN_DATABASE_URL`` for the default database,
   ``QUORVALEN_DATABASE_URL_<NAME>`` for a named one, where ``<NAME>`` is the
   name upper-cased with every character other than a letter or digit
   replaced by ``_`` (``reports-2`` -> ``QUORVALEN_DATABASE_URL_REPORTS_2``);
3. for the default database only, an embedded SQLite file ``./quorvalen.db``
   (relative to the working directory at the time the engine is created).

SQLite connections of the registry's engines enforce foreign keys and compare
with a case-sensitive LIKE, as PostgreSQL does.  A SQLite file is written in
WAL mode with ``synchronous=NORMAL``, as SQLite advises for a server: readers
do not wait for a writer, and a commit appends to the log instead of copying
pages to a journal and syncing twice; a power loss may take back the last
commits, never leave the file corrupt.  ``QUORVALEN_SQLITE_JOURNAL_MODE``
names another mode (``delete`` for a file on a network share, where WAL does
not work).

A name found nowhere raises :class:`UnknownDatabaseError`.

An application normally uses the process's registry through
:func:`get_database_registry`, created on its first call (nothing is created at
import time).  Tests and applications that want their own install one with
:func:`set_database_registry`.
"""

from __future__ import annotations

import os
import re
import sqlite3
import threading
from collections.abc import Callable, Iterable, Iterator, Mapping
from contextlib import contextmanager
from typing import Any

from sqlalchemy import Engine, MetaData, Table, create_engine, event
from sqlalchemy.engine import make_url
from sqlalchemy.exc import ArgumentError, NoSuchModuleError
from sqlalchemy.pool import StaticPool
from sqlmodel import Session

DEFAULT_DATABASE_URL = "sqlite:///./quorvalen.db"

# Execution option of an engine on which read-only work may run outside a
# transaction with nothing lost: each statement sees what was committed when
# it started, as inside a transaction at the engine's isolation level.
READS_OUTSIDE_TRANSACTIONS = "quorvalen_reads_outside_transactions"

# Bounds of a request's wait for a PostgreSQL connection (engine options
# given to configure() or URL parameters override them).
CONNECT_TIMEOUT_SECONDS = 5
POOL_TIMEOUT_SECONDS = 10
DATABASE_URL_ENV = "QUORVALEN_DATABASE_URL"
SQLITE_JOURNAL_MODE_ENV = "QUORVALEN_SQLITE_JOURNAL_MODE"
SQLITE_JOURNAL_MODES = ("wal", "delete", "truncate", "persist", "memory", "off")

SessionDependency = Callable[[], Iterator[Session]]


class DatabaseConfigurationError(ValueError):
    """A database setting that can never work; the message says which and how to mend it, in one line."""


class UnknownDatabaseError(DatabaseConfigurationError, LookupError):
    """A database name that is neither configured nor given in the environment."""


def database_url_env_var(name: str | None) -> str:
    """The environment variable that holds the URL of database ``name``."""
    if name is None:
        return DATABASE_URL_ENV
    return f"{DATABASE_URL_ENV}_{re.sub(r'[^0-9A-Za-z]', '_', name).upper()}"


def describe_url(url: str) -> str:
    """``url`` fit to print: the password hidden, an SQLite file's path made absolute."""
    try:
        parsed = make_url(url)
    except Exception:  # noqa: BLE001 - whatever the text, it is not shown
        return "an unparsable database URL"
    if parsed.get_backend_name() == "sqlite" and parsed.database not in (None, "", ":memory:"):
        parsed = parsed.set(database=os.path.abspath(parsed.database))
    return parsed.render_as_string(hide_password=True)


POOL_SETTINGS = {
    "pool_size": "QUORVALEN_DATABASE_POOL_SIZE",
    "max_overflow": "QUORVALEN_DATABASE_MAX_OVERFLOW",
    "pool_timeout": "QUORVALEN_DATABASE_POOL_TIMEOUT",
}


def _pool_settings(url: str, environ: Mapping[str, str]) -> dict[str, Any]:
    """Connection pool sizes and wait from the environment (server databases only).

    Each worker process has a pool of its own: a deployment sizes them so
    that workers x (pool_size + max_overflow) stays within the server's
    connection limit.
    """
    if make_url(url).get_backend_name() == "sqlite":
        return {}
    options: dict[str, Any] = {}
    for option, variable in POOL_SETTINGS.items():
        raw = environ.get(variable)
        if raw:
            try:
                options[option] = float(raw) if option == "pool_timeout" else int(raw)
            except ValueError:
                raise ValueError(f"{variable} must be a number, not {raw!r}") from None
    return options


def _engine_defaults(url: str) -> dict[str, Any]:
    """Engine options a URL needs to be usable from FastAPI's worker threads."""
    parsed = make_url(url)
    # Statement parameters are the application's data: they stay out of
    # every exception text, hence out of every log line.
    if parsed.get_backend_name() != "sqlite":
        options: dict[str, Any] = {"pool_pre_ping": True, "hide_parameters": True}
        if parsed.get_backend_name() == "postgresql":
            # A request waits a bounded time for a database that is down or
            # saturated, then answers 503: connecting, and waiting for a
            # pooled connection, each have a limit.
            options["pool_timeout"] = POOL_TIMEOUT_SECONDS
            if "connect_timeout" not in parsed.query:
                options["connect_args"] = {"connect_timeout": CONNECT_TIMEOUT_SECONDS}
        return options
    # Sync endpoints run in a thread pool, so a SQLite connection may be used
    # by another thread than the one that opened it.
    options = {"connect_args": {"check_same_thread": False}, "hide_parameters": True}
    if parsed.database in (None, "", ":memory:"):
        # Every new connection to an in-memory SQLite database is a new, empty
        # database: keep one connection so that all sessions see the same data.
        options["poolclass"] = StaticPool
    return options


def sqlite_journal_mode(environ: Mapping[str, str]) -> str:
    """The journal mode of the registry's SQLite files: ``QUORVALEN_SQLITE_JOURNAL_MODE``, else ``wal``."""
    mode = environ.get(SQLITE_JOURNAL_MODE_ENV, "").strip().lower() or "wal"
    if mode not in SQLITE_JOURNAL_MODES:
        raise DatabaseConfigurationError(
            f"{SQLITE_JOURNAL_MODE_ENV} must be one of {', '.join(SQLITE_JOURNAL_MODES)}, not {mode!r}"
        )
    return mode


def _configure_sqlite_connections(engine: Engine, journal_mode: str) -> None:
    """Set up each new SQLite connection as PostgreSQL behaves, and a file for serving.

    SQLite checks foreign keys only on connections that ask for it, and its
    LIKE ignores the case of ASCII letters unless told otherwise; PostgreSQL
    checks the keys and its LIKE is case-sensitive.  A file's journal mode
    is its own (an in-memory database keeps its own).
    """
    database = engine.url.database or ""
    on_file = bool(database) and ":memory:" not in database and engine.url.query.get("mode") != "memory"

    @event.listens_for(engine, "connect")
    def _on_connect(dbapi_connection: Any, _record: Any) -> None:
        dbapi_connection.execute("PRAGMA foreign_keys=ON")
        dbapi_connection.execute("PRAGMA case_sensitive_like=ON")
        if on_file:
            # A file another connection holds, or a read-only one, keeps the
            # mode it has, and the connection works in that mode.
            try:
                mode = dbapi_connection.execute(f"PRAGMA journal_mode={journal_mode}").fetchone()
            except sqlite3.Error:
                mode = dbapi_connection.execute("PRAGMA journal_mode").fetchone()
            if mode is not None and str(mode[0]).lower() == "wal":
                dbapi_connection.execute("PRAGMA synchronous=NORMAL")


class DatabaseRegistry:
    """Maps database names to URLs, shared engines and sessions."""

    def __init__(
        self,
        *,
        default_url: str | Engine | None = None,
        environ: Mapping[str, str] | None = None,
    ) -> None:
        """``default_url``: the default database's URL, or an engine of the application's own.

        ``environ`` replaces ``os.environ`` as the source of URLs (read lazily).
        """
        self._environ = environ
        self._configured: dict[str | None, tuple[str, dict[str, Any]]] = {}
        self._engines: dict[str | None, Engine] = {}
        # Engines the application made: used as they are, never disposed of here.
        self._given: dict[str | None, Engine] = {}
        self._dependencies: dict[str | None, SessionDependency] = {}
        self._lock = threading.Lock()
        if default_url is not None:
            self.configure(None, default_url)

    def configure(self, name: str | None, url: str | Engine, **engine_kwargs: Any) -> None:
        """Give database ``name`` (``None``: the default one) a URL and engine options, or an engine.

        An engine of the application's own (``create_engine(...)`` with its
        own pool, events and options) is used as it is: the registry neither
        changes nor disposes of it.  An engine the registry made for that
        name before is disposed of, so the next use connects to the new one.
        """
        with self._lock:
            if isinstance(url, Engine):
                self._given[name] = url
                self._configured[name] = (url.url.render_as_string(hide_password=False), {})
            else:
                self._given.pop(name, None)
                self._configured[name] = (url, dict(engine_kwargs))
            old = self._engines.pop(name, None)
        if old is not None:
            old.dispose()

    def check(self, name: str | None = None) -> None:
        """Raise DatabaseConfigurationError, in one line, if database ``name`` can never be used.

        An unknown name, a URL that does not parse or names no installed
        driver (``postgres://`` with the form to use instead), an SQLite file
        in a folder that does not exist.  A server that is down now is not
        such a setting: the first use finds it.
        """
        url = self.url(name)
        if name in self._given:
            return
        where = "the default database" if name is None else f"database {name!r}"
        try:
            parsed = make_url(url)
        except ArgumentError:
            raise DatabaseConfigurationError(f"{where}: not a database URL: {describe_url(url)}") from None
        try:
            parsed.get_dialect()
        except (NoSuchModuleError, ImportError) as error:
            hint = ""
            if parsed.drivername in ("postgres", "postgresql"):
                hint = "; use postgresql+psycopg://user:password@host/dbname (pip install 'quorvalen_core[postgresql]')"
            raise DatabaseConfigurationError(
                f"{where}: no driver for {parsed.drivername}:// ({type(error).__name__}){hint}"
            ) from None
        if parsed.get_backend_name() == "sqlite" and parsed.database not in (None, "", ":memory:"):
            folder = os.path.dirname(os.path.abspath(parsed.database))
            if not os.path.isdir(folder):
                raise DatabaseConfigurationError(
                    f"{where}: the folder of the SQLite file {describe_url(url)} does not exist: {folder}"
                )

    def url(self, name: str | None = None) -> str:
        """The URL of database ``name``; raises UnknownDatabaseError if there is none."""
        configured = self._configured.get(name)
        if configured is not None:
            return configured[0]
        environ = os.environ if self._environ is None else self._environ
        from_env = environ.get(database_url_env_var(name))
        if from_env:
            return from_env
        if name is None:
            return DEFAULT_DATABASE_URL
        raise UnknownDatabaseError(
            f"unknown database {name!r}: configure it with "
            f"DatabaseRegistry.configure({name!r}, url) or set "
            f"{database_url_env_var(name)}"
        )

    def engine(self, name: str | None = None) -> Engine:
        """The engine of database ``name``, created on first use and then shared."""
        engine = self._engines.get(name) or self._given.get(name)
        if engine is not None:
            return engine
        self.check(name)
        with self._lock:
            engine = self._engines.get(name)
            if engine is None:
                url = self.url(name)
                options = _engine_defaults(url)
                environ = os.environ if self._environ is None else self._environ
                options.update(_pool_settings(url, environ))
                options.update(self._configured.get(name, ("", {}))[1])
                engine = create_engine(url, **options)
                if engine.dialect.name == "sqlite":
                    _configure_sqlite_connections(engine, sqlite_journal_mode(environ))
                elif engine.dialect.name == "postgresql" and "isolation_level" not in options:
                    # PostgreSQL's READ COMMITTED gives each statement its own
                    # picture anyway: reads may skip BEGIN and ROLLBACK.
                    engine = engine.execution_options(**{READS_OUTSIDE_TRANSACTIONS: True})
                self._engines[name] = engine
            return engine

    @contextmanager
    def session(self, name: str | None = None) -> Iterator[Session]:
        """A session on database ``name``, closed (uncommitted work rolled back) on exit."""
        with Session(self.engine(name)) as session:
            yield session

    def session_dependency(self, name: str | None = None) -> SessionDependency:
        """A FastAPI dependency yielding one session on database ``name`` per request.

        The same callable is returned for the same name, so that FastAPI's
        per-request dependency cache hands one session to every dependant of a
        request.  The engine is looked up when a request comes in, not here.
        """
        dependency = self._dependencies.get(name)
        if dependency is None:

            def database_session() -> Iterator[Session]:
                with self.session(name) as session:
                    yield session

            database_session.__name__ = f"database_session_{name or 'default'}"
            dependency = self._dependencies.setdefault(name, database_session)
        return dependency

    def create_tables(self, models: Iterable[type[Any]], name: str | None = None) -> None:
        """Create the tables of ``models`` in database ``name`` where they are missing.

        Tables that they reference by foreign key, directly or not, are
        created with them, in an order the database accepts.  Existing tables
        are left as they are: changing a schema is a migration's work.
        """
        tables = _with_referenced_tables(model.__table__ for model in models)
        by_metadata: dict[MetaData, list[Table]] = {}
        for table in tables:
            by_metadata.setdefault(table.metadata, []).append(table)
        engine = self.engine(name)
        for metadata, members in by_metadata.items():
            metadata.create_all(engine, tables=members)

    def dispose(self) -> None:
        """Close the connections of every engine the registry made; they are made again on next use."""
        with self._lock:
            engines = list(self._engines.values())
            self._engines.clear()
        for engine in engines:
            engine.dispose()

    def reset(self) -> None:
        """Dispose of the engines the registry made and forget every configured URL and engine (for tests)."""
        self.dispose()
        with self._lock:
            self._configured.clear()
            self._given.clear()


def _with_referenced_tables(tables: Iterable[Table]) -> list[Table]:
    found: list[Table] = []
    pending = list(tables)
    while pending:
        table = pending.pop()
        if table not in found:
            found.append(table)
            pending.extend(key.column.table for key in table.foreign_keys)
    return found


_registry: DatabaseRegistry | None = None
_registry_lock = threading.Lock()


def get_database_registry() -> DatabaseRegistry:
    """The application's registry, created on first call with the environment's URLs."""
    global _registry
    if _registry is None:
        with _registry_lock:
            if _registry is None:
                _registry = DatabaseRegistry()
    return _registry


def set_database_registry(registry: DatabaseRegistry | None) -> DatabaseRegistry | None:
    """Install ``registry`` as the application's registry; returns the previous one.

    ``None`` drops the installed registry, so the next
    :func:`get_database_registry` creates a fresh one.
    """
    global _registry
    with _registry_lock:
        previous, _registry = _registry, registry
    return previous
