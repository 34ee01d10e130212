"""Named databases: URL resolution, shared engines, sessions and the FastAPI dependency."""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path

import pytest
from fastapi import Depends, FastAPI
from fastapi.testclient import TestClient
from sqlalchemy import text
from sqlmodel import Session

from quorvalen_core.db import DatabaseRegistry, UnknownDatabaseError

# The documented default: the file quorvalen.db in the current folder.
DEFAULT_DATABASE_URL = "sqlite:///./quorvalen.db"


@pytest.fixture
def registry(tmp_path: Path) -> Iterator[DatabaseRegistry]:
    reg = DatabaseRegistry(environ={})
    reg.configure("a", f"sqlite:///{tmp_path / 'a.db'}")
    reg.configure("b", f"sqlite:///{tmp_path / 'b.db'}")
    yield reg
    reg.reset()


@pytest.mark.parametrize(
    ("name", "environ", "configured", "expected"),
    [
        (None, {}, None, DEFAULT_DATABASE_URL),
        (None, {"QUORVALEN_DATABASE_URL": "sqlite:///env.db"}, None, "sqlite:///env.db"),
        (None, {"QUORVALEN_DATABASE_URL": "sqlite:///env.db"}, "sqlite:///conf.db", "sqlite:///conf.db"),
        ("a", {"QUORVALEN_DATABASE_URL_A": "sqlite:///a.db"}, None, "sqlite:///a.db"),
        ("a", {"QUORVALEN_DATABASE_URL_A": "sqlite:///a.db"}, "sqlite:///c.db", "sqlite:///c.db"),
        ("reports-2.eu", {"QUORVALEN_DATABASE_URL_REPORTS_2_EU": "sqlite:///r.db"}, None, "sqlite:///r.db"),
        # An empty variable counts as unset.
        (None, {"QUORVALEN_DATABASE_URL": ""}, None, DEFAULT_DATABASE_URL),
    ],
)
def test_url_resolution_order(name: str | None, environ: dict[str, str], configured: str | None, expected: str) -> None:
    reg = DatabaseRegistry(environ=environ)
    if configured is not None:
        reg.configure(name, configured)
    assert reg.url(name) == expected


def test_engines_are_shared_per_name_until_reconfigured_or_reset(registry: DatabaseRegistry, tmp_path: Path) -> None:
    with pytest.raises(UnknownDatabaseError, match="QUORVALEN_DATABASE_URL_ARCHIVE"):
        registry.engine("archive")
    first = registry.engine("a")
    assert registry.engine("a") is first and registry.engine("b") is not first
    registry.configure("a", f"sqlite:///{tmp_path / 'a2.db'}")
    assert registry.engine("a") is not first and str(registry.engine("a").url).endswith("a2.db")
    registry.reset()
    with pytest.raises(UnknownDatabaseError):
        registry.engine("a")


@pytest.mark.parametrize("in_memory", [False, True])
def test_sessions_and_the_request_dependency_of_one_name_share_its_database(
    registry: DatabaseRegistry, in_memory: bool
) -> None:
    if in_memory:
        registry.configure("a", "sqlite://")
    with registry.session("a") as session:
        session.exec(text("CREATE TABLE t (x INTEGER)"))  # type: ignore[call-overload]
        session.exec(text("INSERT INTO t VALUES (7)"))  # type: ignore[call-overload]
        session.commit()
    dependency = registry.session_dependency("a")
    assert registry.session_dependency("a") is dependency and registry.session_dependency("b") is not dependency
    app = FastAPI()

    def other(session: Session = Depends(dependency)) -> Session:
        return session

    @app.get("/")
    def endpoint(session: Session = Depends(dependency), again: Session = Depends(other)) -> list[int]:
        assert session is again  # one session per request
        return [x for (x,) in session.exec(text("SELECT x FROM t"))]  # type: ignore[call-overload]

    with TestClient(app) as client:
        assert [client.get("/").json() for _ in range(2)] == [[7], [7]]
    with registry.session("b") as session, pytest.raises(Exception, match="no such table"):
        session.exec(text("SELECT x FROM t"))  # type: ignore[call-overload]


from quorvalen_core.db.registry import CONNECT_TIMEOUT_SECONDS, _engine_defaults  # noqa: E402

SERVER_URL = "postgresql+psycopg://user:secret@127.0.0.1:1/app"


@pytest.mark.parametrize(
    ("environ", "expected"),
    [
        ({}, (5, 10, 10.0)),  # SQLAlchemy's pool sizes, the registry's bounded wait
        ({"QUORVALEN_DATABASE_POOL_SIZE": "3", "QUORVALEN_DATABASE_MAX_OVERFLOW": "0"}, (3, 0, 10.0)),
        ({"QUORVALEN_DATABASE_POOL_TIMEOUT": "2.5"}, (5, 10, 2.5)),
    ],
)
def test_server_pools_are_sized_from_the_environment(environ: dict[str, str], expected: tuple[int, int, float]) -> None:
    engine = DatabaseRegistry(default_url=SERVER_URL, environ=environ).engine()
    assert (engine.pool.size(), engine.pool._max_overflow, engine.pool._timeout) == expected  # type: ignore[attr-defined]
    # Connecting to a server that is down waits a bounded time too.
    assert _engine_defaults(SERVER_URL)["connect_args"] == {"connect_timeout": CONNECT_TIMEOUT_SECONDS}


def test_a_pool_setting_that_is_not_a_number_is_refused_by_name() -> None:
    with pytest.raises(ValueError, match="QUORVALEN_DATABASE_POOL_SIZE"):
        DatabaseRegistry(default_url=SERVER_URL, environ={"QUORVALEN_DATABASE_POOL_SIZE": "many"}).engine()


@pytest.mark.parametrize(
    ("url", "shown"),
    [
        (SERVER_URL, "postgresql+psycopg://user:***@127.0.0.1:1/app"),
        ("sqlite:///relative.db", "sqlite:///{cwd}/relative.db"),
        ("not a url", "an unparsable database URL"),
    ],
)
def test_urls_are_described_without_password_and_with_absolute_paths(url: str, shown: str) -> None:
    import os

    from quorvalen_core.db import describe_url

    assert describe_url(url) == shown.format(cwd=os.getcwd())


@pytest.mark.parametrize(
    ("database", "environ", "journal", "synchronous"),
    [
        ("file", {}, "wal", 1),  # a server's file: WAL, synced at checkpoints
        ("file", {"QUORVALEN_SQLITE_JOURNAL_MODE": "DELETE"}, "delete", 2),
        (":memory:", {}, "memory", 2),  # an in-memory database keeps its own
    ],
)
def test_sqlite_journal_mode_of_the_registry_engines(
    tmp_path: Path, database: str, environ: dict[str, str], journal: str, synchronous: int
) -> None:
    path = tmp_path / "served.db" if database == "file" else database
    engine = DatabaseRegistry(default_url=f"sqlite:///{path}", environ=environ).engine()
    with engine.connect() as connection:
        assert connection.exec_driver_sql("PRAGMA journal_mode").scalar() == journal
        assert connection.exec_driver_sql("PRAGMA synchronous").scalar() == synchronous
        assert connection.exec_driver_sql("PRAGMA foreign_keys").scalar() == 1
    engine.dispose()


def test_an_unknown_sqlite_journal_mode_is_refused_by_name(tmp_path: Path) -> None:
    registry = DatabaseRegistry(default_url=f"sqlite:///{tmp_path / 'x.db'}", environ={"QUORVALEN_SQLITE_JOURNAL_MODE": "fast"})
    with pytest.raises(ValueError, match="QUORVALEN_SQLITE_JOURNAL_MODE must be one of wal, delete"):
        registry.engine()
