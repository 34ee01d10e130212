"""What a new user runs into: settings that can never work, parameters that look right, names left out."""

from __future__ import annotations

import re
import warnings
from datetime import datetime
from pathlib import Path

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient
from sqlalchemy import DateTime
from sqlmodel import Field, SQLModel

from attack_support import Account, AccountResponse
from quorvalen_core.controller.endpoints import TableEndpoints
from quorvalen_core.controller.table_controller import AuthController
from quorvalen_core.db import DatabaseConfigurationError, DatabaseRegistry
from quorvalen_core.type.var import SQLModelDB
from quorvalen_core.web import AppContext, RouterConfig, use_context
from rows_support import ORDERS, Shop

# (URL of the default database, or a name no one configured; what the one line says)
NEVER_WORKS = [
    ("postgres://app:secret@db.internal/shop", "use postgresql+psycopg://"),
    ("sqlite:///{tmp}/no/such/folder/app.db", "does not exist"),
    ("not a url", "not a database URL"),
    ("mysql+nosuchdriver://db/shop", "no driver for mysql+nosuchdriver://"),
]


@pytest.mark.parametrize(("url", "says"), NEVER_WORKS)
def test_a_database_setting_that_can_never_work_stops_the_start_in_one_line(tmp_path: Path, url: str, says: str) -> None:
    databases = DatabaseRegistry(default_url=url.format(tmp=tmp_path), environ={})
    with pytest.raises(DatabaseConfigurationError, match=re.escape(says)) as refused:
        databases.create_tables([Account])
    assert "secret" not in str(refused.value) and "\n" not in str(refused.value)
    app = FastAPI()
    use_context(app, AppContext(databases=databases))
    app.include_router(AuthController.create(model_class=Account, response_schema=AccountResponse,
                                             schema_name="shop", table_name="account"))
    with pytest.raises(DatabaseConfigurationError, match=re.escape(says)), TestClient(app):
        pass
    # Mounted in another application, it runs no startup of its own: 503, never 500.
    outer = FastAPI()
    outer.mount("/api", app)
    with TestClient(outer) as client:
        response = client.get("/api/v1/shop/account/1", headers={"Authorization": "Bearer x"})
    assert response.status_code == 503 and response.headers["Retry-After"], response.text


# (query string, status, what the answer says)
QUERIES = [
    ("number=B-1", 422, "filter=number:eq:"),
    ("filter=number:eq:B-1", 200, "B-1"),
    ("utm_source=mail", 200, "B-1"),  # other unknown parameters stay ignored
    ("include=customer,lines", 200, '"lines":{"items"'),
    ("include=customer&include=lines", 200, '"lines":{"items"'),
    ("include=customer,owner", 422, "unknown relation 'owner'"),
]


@pytest.mark.parametrize(("query", "status", "says"), QUERIES)
def test_query_parameters_that_look_right_do_what_they_look_like(rows_shop: Shop, query: str, status: int, says: str) -> None:
    rows_shop.ok("bob", "POST", ORDERS, {"number": "B-1"})
    response = rows_shop.client.get(f"{ORDERS}?{query}", headers=rows_shop.token("bob"))
    assert (response.status_code, says in response.text) == (status, True), response.text


def test_names_left_out_of_the_factory_are_warned_of_with_the_paths_they_make() -> None:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        AuthController.create(model_class=Account, response_schema=AccountResponse, schema_name="shop")
    [warning] = [warning for warning in caught if "left out" in str(warning.message)]
    assert "routes are /v1/shop/None and its permission object 'shop.None'" in str(warning.message)
    assert warning.filename == __file__


@pytest.mark.parametrize("settings", [{"enabled": False}, "read", 3])
def test_settings_of_the_wrong_type_are_a_type_error_naming_them(settings: object) -> None:
    with pytest.raises(TypeError, match="read_router must be a RouterConfig"):
        TableEndpoints(model_class=Account, response_schema=AccountResponse, read_router=settings)


class Event(SQLModelDB, table=True):
    __tablename__ = "surprise_event"
    id: int | None = Field(default=None, primary_key=True)
    at: datetime = Field(sa_type=DateTime(timezone=True))
    # Its type as SQLModel maps a datetime, which differs between versions.
    plain: datetime | None = None


# (method, body or filter value, status, what the answer holds); the column holds times with their zone
TIMES = [
    ("POST", "2024-05-01T10:00:00", 201, '"at":"2024-05-01T10:00:00'),  # without a zone: UTC
    ("POST", "2024-05-01T12:00:00+02:00", 201, '"at":"2024-05-01T10:00:00'),
    ("POST", "0001-01-01T00:00:00+05:00", 422, '"loc":["body","at"]'),
    ("GET", "2024-01-01", 200, '"total":1'),
    ("GET", "0001-01-01T00:00:00+05:00", 422, "out of the range of times"),
    ("POST plain", "2024-05-01T10:00:00", 201, '"plain":"2024-05-01T10:00:00'),
    ("GET plain", "2024-01-01", 200, '"total":0'),
]


@pytest.mark.parametrize(("method", "value", "status", "holds"), TIMES)
def test_a_time_without_a_zone_is_utc_and_one_out_of_range_a_422(
    database_url: str, method: str, value: str, status: int, holds: str
) -> None:
    databases = DatabaseRegistry(default_url=database_url, environ={})
    engine = databases.engine()
    SQLModel.metadata.drop_all(engine, tables=[Event.__table__])  # type: ignore[attr-defined]
    SQLModel.metadata.create_all(engine, tables=[Event.__table__])  # type: ignore[attr-defined]
    app = FastAPI()
    use_context(app, AppContext(databases=databases))
    public = {f"{operation}_router": RouterConfig(auth=False) for operation in ("create", "read", "update", "delete", "query")}
    app.include_router(AuthController.create(model_class=Event, response_schema=Event, schema_name="cal", table_name="event", **public))
    try:
        with TestClient(app) as client:
            client.post("/v1/cal/event", json={"at": "2024-03-01T00:00:00Z"})
            column = "plain" if method.endswith("plain") else "at"
            if method.startswith("POST"):
                response = client.post("/v1/cal/event", json={"at": "2024-03-01T00:00:00Z", column: value})
            else:
                response = client.get("/v1/cal/event", params={"filter": f"{column}:gt:{value}"})
        assert (response.status_code, holds in response.text) == (status, True), response.text
    finally:
        SQLModel.metadata.drop_all(engine, tables=[Event.__table__])  # type: ignore[attr-defined]
        databases.reset()
