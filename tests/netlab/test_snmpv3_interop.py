"""SNMPv3 against a real agent: net-snmp's snmpd with users made by
createUser, on the sandbox's loopback, read by the v3 codec and peer
(snmpv3_get): every protocol pair answers sysName; a wrong password, an
unknown user or a silent agent give the crew's message; and a restart of
the agent (its boots move on) between two reads of one peer keeps working."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ADDRESS = "127.0.0.1"
PORT = 16161
NAME = "core-v3"
SYS_NAME = "1.3.6.1.2.1.1.5.0"
AUTH_PASS = "crew-auth-pass"
PRIV_PASS = "crew-priv-pass"

# The crew's messages (src/switches/v3_peer.hpp).
UNKNOWN_USER = "SNMPv3 用户名不对：交换机不认识这个用户。"
WRONG_AUTH = "SNMPv3 认证密码不对（或认证协议选错）：交换机认为摘要不符。"
UNSUPPORTED = "交换机不支持所选的 SNMPv3 安全级别或协议：请核对交换机上这个用户的认证和加密设置。"
SILENT_TO_PRIVACY = "交换机回应了 SNMPv3 引擎发现，却不回答加密的请求：多半是加密密码或加密协议（AES/DES）不对。"
NO_DISCOVERY = "交换机不回应 SNMPv3 引擎发现：请确认交换机开启了 SNMPv3，且允许本机访问。"

# user, snmpd's auth and priv names, ours, and the level it is granted.
USERS = [
    ("crew-sha-aes", "SHA", "AES", "sha", "aes", "priv"),
    ("crew-sha224-aes", "SHA-224", "AES", "sha224", "aes", "priv"),
    ("crew-sha256-aes", "SHA-256", "AES", "sha256", "aes", "priv"),
    ("crew-sha384-aes", "SHA-384", "AES", "sha384", "aes", "priv"),
    ("crew-sha512-aes", "SHA-512", "AES", "sha512", "aes", "priv"),
    ("crew-md5-des", "MD5", "DES", "md5", "des", "priv"),
    ("crew-sha-des", "SHA", "DES", "sha", "des", "priv"),
    ("crew-md5-auth", "MD5", None, "md5", "none", "auth"),
    ("crew-sha-auth", "SHA", None, "sha", "none", "auth"),
]


def skip(why):
    print(f"skipped: {why}", file=sys.stderr)
    sys.exit(77)


class Agent:
    def __init__(self, work):
        self.work = work
        # Apart from the persistent folder, whose snmpd.conf the agent rewrites
        # on the way out (with the users' keys and its boots).
        self.state = os.path.join(work, "state")
        os.mkdir(self.state)
        conf = os.path.join(work, "snmpd.conf")
        with open(conf, "w") as f:
            # A fixed engine ID: the agent's restart keeps it, as a switch does.
            f.write(f"agentAddress udp:{ADDRESS}:{PORT}\nsysName {NAME}\nengineID crew-switch-1\n")
            for user, auth, priv, _, _, level in USERS:
                f.write(f'createUser {user} {auth} "{AUTH_PASS}"' + (f' {priv} "{PRIV_PASS}"' if priv else "") + "\n")
                f.write(f"rouser {user} {level}\n")
        self.conf = conf
        self.proc = None

    def start(self):
        # Our configuration and the persistent one (engine boots, users), and
        # no other: -C would skip the persistent one too.
        self.proc = subprocess.Popen(
            ["snmpd", "-f", "-Lf", os.path.join(self.work, "log"), "-I", "-ifTable,-ifXTable,-interfaces"],
            env=dict(os.environ, SNMPCONFPATH=f"{self.work}:{self.state}", SNMP_PERSISTENT_DIR=self.state, MIBS=""),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while f"{ADDRESS}:{PORT}" not in subprocess.run(["ss", "-lun"], capture_output=True, text=True).stdout:
            assert self.proc.poll() is None, f"snmpd ended: {self.log()}"
            assert time.monotonic() < deadline, f"snmpd did not start: {self.log()}"
            time.sleep(0.05)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def log(self):
        path = os.path.join(self.work, "log")
        return open(path, errors="replace").read()[-3000:] if os.path.exists(path) else ""


def get(user, auth, auth_pass, priv, priv_pass, oids=(SYS_NAME,), between=None, port=PORT):
    """Runs snmpv3_get; `between` runs before each Get after the first."""
    p = subprocess.Popen([os.environ["VANTOOR_SNMPV3_GET"], ADDRESS, str(port), user, auth, auth_pass, priv,
                          priv_pass, "", *oids], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    answers = []
    for i in range(len(oids)):
        if i:
            between()
            p.stdin.write("\n")
            p.stdin.flush()
        line = p.stdout.readline()
        assert line, f"snmpv3_get ended early: {p.stderr.read()}"
        answers.append(json.loads(line))
    p.stdin.close()
    assert p.wait(timeout=30) == 0, p.stderr.read()
    return answers


def test():
    if os.environ.get("VANTOOR_IN_SANDBOX") != "1":
        skip("run through tests/sandbox.sh (ctest does)")
    if not shutil.which("snmpd"):
        skip("snmpd is not installed (scripts/setup.sh installs it)")
    if not os.environ.get("VANTOOR_SNMPV3_GET"):
        skip("VANTOOR_SNMPV3_GET is not set (ctest sets it)")
    work = tempfile.mkdtemp(prefix="snmpv3-")
    agent = Agent(work)
    agent.start()
    try:
        failures = []
        cases = [(f"{user} {ours_auth}/{ours_priv}", (user, ours_auth, AUTH_PASS, ours_priv, PRIV_PASS),
                  {"value": NAME}) for user, _, _, ours_auth, ours_priv, _ in USERS]
        cases += [
            ("wrong auth password", ("crew-sha-aes", "sha", "not-the-pass", "aes", PRIV_PASS),
             {"problem": WRONG_AUTH}),
            # snmpd drops what it cannot decrypt, without a Report.
            ("wrong priv password", ("crew-sha-aes", "sha", AUTH_PASS, "aes", "not-the-pass"),
             {"problem": SILENT_TO_PRIVACY}),
            ("unknown user", ("crew-nobody", "sha", AUTH_PASS, "aes", PRIV_PASS), {"problem": UNKNOWN_USER}),
            ("DES asked of an AES user", ("crew-sha-aes", "sha", AUTH_PASS, "des", PRIV_PASS),
             {"problem": SILENT_TO_PRIVACY}),
            ("privacy asked of an auth-only user", ("crew-sha-auth", "sha", AUTH_PASS, "aes", PRIV_PASS),
             {"problem": UNSUPPORTED}),
        ]
        for what, args, expected in cases:
            answer = get(*args)[0]
            got = {k: answer[k] for k in expected if k in answer}
            if got != expected:
                failures.append(f"{what}: {answer}")
        assert not failures, "\n".join(failures) + "\n" + agent.log()

        # Nobody on the port: discovery goes unanswered.
        silent = get("crew-sha-aes", "sha", AUTH_PASS, "aes", PRIV_PASS, port=PORT + 1)[0]
        assert silent == {"problem": NO_DISCOVERY}, silent

        # One peer across a restart of the agent: its boots move on, the
        # peer re-syncs once and reads again.
        def restart():
            agent.stop()
            agent.start()

        first, second = get("crew-sha-aes", "sha", AUTH_PASS, "aes", PRIV_PASS, oids=(SYS_NAME, SYS_NAME),
                            between=restart)
        assert first.get("value") == NAME and second.get("value") == NAME, (first, second, agent.log())
        assert first["engineId"] == second["engineId"], (first, second)
        assert second["boots"] == first["boots"] + 1, (first, second)
    finally:
        agent.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    try:
        test()
    except AssertionError as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
