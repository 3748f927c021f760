"""The Windows program's cryptography (CNG's bcrypt, as wine provides it)
against the same published vectors as the Linux back end: the check
program built beside the .exe runs the shared table and prints a line per
check, and which way AES-CFB with 128-bit feedback was obtained."""
import os
import subprocess

from wine import Prefix, main, skip

CHECKS = os.path.join(os.environ.get("VANTOOR_BUILD", "build"), "windows", "tests", "windows", "crypto_vectors.exe")


def test():
    if not os.path.isfile(CHECKS):
        skip(f"no {CHECKS} (the Windows build makes it)")
    with Prefix() as prefix:
        run = prefix.run([CHECKS], capture_output=True, timeout=300)
    out = run.stdout.decode("utf-8", "replace")
    print(out)
    lines = out.splitlines()
    failures = [line for line in lines if line.startswith("FAIL")]
    assert run.returncode == 0 and not failures, f"exit {run.returncode}: {failures or run.stderr[-2000:]}"
    # What the system does not provide: CNG has no SHA-224 (on Windows too),
    # and wine's bcrypt has no DES (Windows' has). Anything else must pass,
    # and what is missing must say so in the crew's words.
    for line in lines:
        if line.startswith("unavailable"):
            assert " sha224" in line or " des-cbc " in line, f"unexpectedly unavailable: {line}"
            assert "这台电脑的 Windows 不提供" in line, line
    for kind in ("digest", "hmac", "aes-cfb", "key md5", "key sha ", "key sha256", "key sha384", "key sha512"):
        assert any(line.startswith(f"ok {kind}") for line in lines), f"no passing {kind} check in: {out}"
    assert any(line.startswith("aes-cfb method: CNG") for line in lines), out


if __name__ == "__main__":
    main(test)
