"""A real PostgreSQL for the ledger's tests: Debian's initdb and pg_ctl run
as the unprivileged user nobody in a temporary folder, on a loopback port
and a Unix socket in that folder; stopped and removed at the end. The site
logs in over TCP with a password; the tests' own queries go through psql
on the socket."""
import atexit
import contextlib
import os
import pwd
import secrets
import shutil
import subprocess
import tempfile
import time

BIN = "/usr/lib/postgresql/15/bin"
USER = "vantoor"
UNPRIVILEGED = "nobody"


def _as_nobody():
    user = pwd.getpwnam(UNPRIVILEGED)
    return ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups"]


def available():
    return os.path.exists(os.path.join(BIN, "initdb")) and os.geteuid() == 0


class Postgres:
    """One PostgreSQL server. `standby_of` makes it a streaming standby of
    that server (pg_basebackup)."""

    def __init__(self, port=5432, password=None, standby_of=None):
        self.port = port
        self.password = password or ("pw-" + secrets.token_hex(8))
        self.folder = tempfile.mkdtemp(prefix="vantoor-pg-")
        self.data = os.path.join(self.folder, "data")
        self.log = os.path.join(self.folder, "server.log")
        uid = pwd.getpwnam(UNPRIVILEGED)
        os.chown(self.folder, uid.pw_uid, uid.pw_gid)
        self._databases = 0
        if standby_of:
            self.password = standby_of.password
            self._as_user([f"{BIN}/pg_basebackup", "-h", standby_of.folder, "-p", str(standby_of.port), "-U", USER,
                           "-D", self.data, "-R", "-X", "stream", "-c", "fast", "-d",
                           f"application_name=standby{port}"])
        else:
            pwfile = os.path.join(self.folder, "pw")
            with open(pwfile, "w") as f:
                f.write(self.password + "\n")
            os.chown(pwfile, uid.pw_uid, uid.pw_gid)
            self._as_user([f"{BIN}/initdb", "-D", self.data, "-U", USER, "--pwfile", pwfile, "-E", "UTF8",
                           "--no-locale", "--auth-local=trust", "--auth-host=scram-sha-256"])
            os.unlink(pwfile)
            with open(os.path.join(self.data, "pg_hba.conf"), "a") as f:
                f.write("local replication all trust\n")
        settings = [f"port = {self.port}", "listen_addresses = '127.0.0.1'",
                    f"unix_socket_directories = '{self.folder}'", "wal_level = replica", "max_wal_senders = 4",
                    "fsync = on", "synchronous_commit = on", "shared_buffers = 16MB", "max_connections = 60"]
        # A promoted standby has no standby of its own to wait for.
        settings.append("synchronous_standby_names = ''")
        with open(os.path.join(self.data, "postgresql.auto.conf"), "a") as f:
            f.write("\n".join(settings) + "\n")
        self.start()
        atexit.register(self.remove)

    def _as_user(self, args, **kw):
        done = subprocess.run([*_as_nobody(), *args], capture_output=True, timeout=120, cwd=self.folder, **kw)
        if done.returncode != 0:
            raise AssertionError(f"{args[0]} failed: {done.stdout.decode()} {done.stderr.decode()}")
        return done

    def start(self):
        self._as_user([f"{BIN}/pg_ctl", "-D", self.data, "-l", self.log, "-w", "-t", "60", "start"])

    def stop(self, mode="fast"):
        self._as_user([f"{BIN}/pg_ctl", "-D", self.data, "-m", mode, "-w", "-t", "60", "stop"])

    def promote(self):
        self._as_user([f"{BIN}/pg_ctl", "-D", self.data, "-w", "-t", "60", "promote"])

    def make_synchronous(self):
        """From now on a commit returns once a standby has it on disk: no
        answered write is lost when that standby takes over."""
        self.sql("ALTER SYSTEM SET synchronous_standby_names = '*'")
        self.sql("SELECT pg_reload_conf()")
        if not wait_until(lambda: self.sql("SELECT sync_state FROM pg_stat_replication") == [["sync"]]):
            raise AssertionError("the standby never became synchronous")

    def running(self):
        return os.path.exists(os.path.join(self.data, "postmaster.pid"))

    def remove(self):
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            subprocess.run([*_as_nobody(), f"{BIN}/pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop"],
                           capture_output=True, timeout=60)
        shutil.rmtree(self.folder, ignore_errors=True)

    def sql(self, query, database="postgres", **variables):
        """Runs SQL through psql on the socket; :'name' stands for a quoted
        variable. Returns the rows as lists of texts."""
        done = self._as_user([*self._psql(database, variables), "-f", "-"], input=query.encode())
        return [line.split("\t") for line in done.stdout.decode().splitlines() if line]

    def _psql(self, database, variables):
        args = [f"{BIN}/psql", "-X", "-A", "-t", "-q", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-h", self.folder,
                "-p", str(self.port), "-U", USER, "-d", database]
        for name, value in variables.items():
            args += ["-v", f"{name}={value}"]
        return args

    @contextlib.contextmanager
    def holding(self, query, database, **variables):
        """Runs `query` in a transaction left open, with the locks it took,
        until the block ends."""
        psql = subprocess.Popen([*_as_nobody(), *self._psql(database, variables)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, cwd=self.folder)
        try:
            psql.stdin.write(f"BEGIN;\n{query};\nSELECT 'held';\n".encode())
            psql.stdin.flush()
            for line in psql.stdout:
                if line.strip() == b"held":
                    break
            else:
                raise AssertionError(f"psql ended before holding: {query}")
            yield
        finally:
            with contextlib.suppress(OSError):
                psql.stdin.write(b"COMMIT;\n")
                psql.stdin.close()
            psql.wait(30)
            psql.stdout.close()

    def waiting_on_locks(self, database):
        """How many sessions of the database wait for a lock now."""
        return int(self.sql("SELECT count(*) FROM pg_stat_activity WHERE datname = :'db' AND wait_event_type = 'Lock'",
                            db=database)[0][0])

    def new_database(self, name=None):
        self._databases += 1
        name = name or f"ledger_{self._databases}"
        self.sql(f'CREATE DATABASE "{name}"')
        return name

    def uri(self, database, password=True, extra=""):
        secret = f":{self.password}" if password else ""
        return f"postgresql://{USER}{secret}@127.0.0.1:{self.port}/{database}{extra}"

    def shown(self, database):
        return f"postgresql://{USER}@127.0.0.1:{self.port}/{database}"


_shared = None


def shared_server():
    """One server for a whole test program, started when first asked for."""
    global _shared
    if _shared is None:
        _shared = Postgres()
    return _shared


def wait_until(check, timeout=30, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(step)
    return False
