"""Starting the real online site binary for black-box tests, and talking to
its ledger. Runs inside tests/sandbox.sh like the service's tests, whose
request helpers it shares. VANTOOR_LEDGER_STORE=postgres puts each site's
ledger in a fresh database of one PostgreSQL the tests start (postgres.py);
otherwise each has its SQLite file."""
import base64
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from service import HOST, Program, check_sanitizers, raw_exchange, request, require_sandbox  # noqa: E402,F401

BINARY = os.environ.get("VANTOOR_ONLINE_BIN", "build/vantoor-online")
PORT = 8080
LEDGER = "/.netlify/functions/ledger"
STORE = os.environ.get("VANTOOR_LEDGER_STORE", "sqlite")
JSON = {"Content-Type": "application/json"}


def account(db, name, password, timeout=60):
    """Creates the account or changes its password; returns the finished process."""
    done = subprocess.run([BINARY, "account", name, "-db", db], input=(password + "\n").encode(),
                          capture_output=True, timeout=timeout)
    check_sanitizers(done.stderr)
    return done


class Site(Program):
    """One running copy of the online site on its own database."""

    def __init__(self, *args, db=None, accounts=(), port=PORT):
        self.folder = tempfile.mkdtemp(prefix="vantoor-online-")
        self.postgres = None
        if db is None and STORE == "postgres":
            from postgres import shared_server
            self.postgres = shared_server()
            self.database = self.postgres.new_database()
            db = self.postgres.uri(self.database)
        self.db = db or os.path.join(self.folder, "ledger.db")
        # How the start line shows the ledger: never a password.
        self.shown = self.postgres.shown(self.database) if self.postgres else self.db
        self.port = port
        for name, password in accounts:
            done = account(self.db, name, password)
            assert done.returncode == 0, done.stderr.decode()
        super().__init__([BINARY, "-listen", f"{HOST}:{port}", "-db", self.db, *args], stdin=subprocess.DEVNULL)

    def started(self, timeout=30):
        self.wait_lines(1, timeout)
        return self

    def __enter__(self):
        return self.started()

    def sql(self, sqlite_query, postgres_query, **values):
        """Runs a query on the site's own ledger, in the store's dialect."""
        if self.postgres:
            return self.postgres.sql(postgres_query, self.database, **values)
        import sqlite3
        with sqlite3.connect(self.db, timeout=10) as db:
            return [list(row) for row in db.execute(sqlite_query, values)]

    # ------------------------------------------------------------ the ledger
    def call(self, method, target, body=None, headers=None):
        """(status, headers, decoded JSON or None)."""
        status, head, data = request(method, target, body=body, headers=headers, port=self.port, timeout=30)
        return status, head, (json.loads(data) if data else None)

    def login(self, name, password, headers=None):
        basic = base64.b64encode(f"{name}:{password}".encode()).decode()
        return self.call("POST", LEDGER + "?action=login", b"{}",
                         {"Authorization": "Basic " + basic, **JSON, **(headers or {})})

    def token(self, name, password):
        status, _, answer = self.login(name, password)
        assert status == 200, answer
        return "Bearer " + answer["token"]

    def sync(self, auth, changes=None, headers=None):
        if changes is None:
            return self.call("GET", LEDGER, headers={"Authorization": auth, **(headers or {})})
        return self.call("POST", LEDGER, json.dumps({"changes": changes}).encode(),
                         {"Authorization": auth, **JSON, **(headers or {})})

    def logout(self, auth):
        return self.call("POST", LEDGER + "?action=logout", b"{}", {"Authorization": auth, **JSON})


def change(ip, sw="交换机1", port="1", note="", base=""):
    return {"ip": ip, "sw": sw, "port": port, "note": note, "base": base}
