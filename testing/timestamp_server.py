#!/usr/bin/env python3
"""An RFC 3161 time stamp server on 127.0.0.1, for tests of signing: each query POSTed to it is
answered by `openssl ts -reply` with the time stamp authority's certificate and key.

    timestamp_server.py WORK_DIR TSA_CERT TSA_KEY CHAIN

prints the port it listens on, then serves one request at a time until it is killed, or for
ten minutes at most. WORK_DIR holds the reply configuration and the serial number file."""

import http.server
import os
import subprocess
import sys
import tempfile
import threading

LIFETIME_SECONDS = 600

CONFIG = """\
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = {serial}
crypto_device = builtin
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def main():
    work, cert, key, chain = sys.argv[1:5]
    serial = os.path.join(work, "tsa-serial")
    with open(serial, "w") as f:
        f.write("01\n")
    config = os.path.join(work, "tsa.cnf")
    with open(config, "w") as f:
        f.write(CONFIG.format(serial=serial))

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            query = self.rfile.read(length)
            with tempfile.TemporaryDirectory(dir=work) as scratch:
                query_file = os.path.join(scratch, "query.tsq")
                reply_file = os.path.join(scratch, "reply.tsr")
                with open(query_file, "wb") as f:
                    f.write(query)
                made = subprocess.run(
                    ["openssl", "ts", "-reply", "-config", config, "-queryfile", query_file,
                     "-signer", cert, "-inkey", key, "-chain", chain, "-out", reply_file],
                    capture_output=True)
                if made.returncode != 0:
                    self.send_error(500, made.stderr.decode(errors="replace")[:200])
                    return
                with open(reply_file, "rb") as f:
                    reply = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    stop = threading.Timer(LIFETIME_SECONDS, server.shutdown)
    stop.daemon = True
    stop.start()
    server.serve_forever()


if __name__ == "__main__":
    main()
