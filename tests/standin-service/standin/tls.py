"""A test certificate authority made at run time with openssl; no private key
is ever committed."""
import os
import subprocess


# The object-store host that voice-preview tests reach through CONNECT_TO.
STORE_HOST = "voices.cos.ap-test-1.storage.tessarin.test"
# The esports sites of the default build, reached the same way.
ESPORTS_HOSTS = ["esports.publisher.test", "stats.esports.test", "www.stats.esports.test"]


def _run(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _valid_for_a_day(cert, folder):
    # A kept folder (`make run`) outlives the certificates' week.
    done = subprocess.run(["openssl", "x509", "-checkend", "86400", "-noout", "-in", cert], cwd=folder,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return done.returncode == 0


def ensure_test_ca(folder):
    """Returns (ca_file, server_cert, server_key), creating them if missing."""
    ca = os.path.join(folder, "ca.pem")
    cert = os.path.join(folder, "server.pem")
    key = os.path.join(folder, "server.key")
    if all(os.path.exists(p) for p in (ca, cert, key)) and _valid_for_a_day(cert, folder):
        return ca, cert, key
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "7",
         "-subj", "/CN=Tessarin Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    _run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:" + ",DNS:".join([STORE_HOST, *ESPORTS_HOSTS]) + "\n")
    _run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "server.pem", "-days", "7", "-extfile", "server.ext", cwd=folder)
    os.chmod(os.path.join(folder, "ca.key"), 0o600)
    os.chmod(key, 0o600)
    return ca, cert, key
