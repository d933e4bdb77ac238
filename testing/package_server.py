#!/usr/bin/env python3
"""nginx on 127.0.0.1 serving update packages, for the tests, the benchmarks and the demo.

Usage: package_server.py DIR [--root ROOT]

Serves the files below ROOT (default DIR/root) at their relative paths, with Range requests and
ETag/Last-Modified as nginx does for static files; below /slow/ the same files at 1 MiB/s;
below /chunked/ the same files chunked, without Content-Length and without ranges; below
/endless/ a chunked body without end (a sparse file of 1 TiB, sent the same way). Any
request below /report/ (the updater's download-complete POST included) is answered 200 with
"ok", any below /error/ 500. DIR/port is written once nginx listens; DIR/access.log has one line
per request: METHOD <tab> URI <tab> STATUS <tab> BODY BYTES SENT <tab> Range <tab> If-Range ("-"
for a missing header) <tab> SECONDS it took, to the millisecond. When DIR/idle-N.ask appears, it
waits until nginx holds no connection open (every request so far is then logged) and writes
DIR/idle-N. Ends when DIR/stop appears, when its parent ends, or after ten minutes, and writes
DIR/stopped.

From Python: `with PackageServer(dir, root) as server:` ... server.port, server.requests().
"""
import glob
import os
import socket
import subprocess
import sys
import time
import urllib.request

LIFETIME = 600
NGINX = '/usr/sbin/nginx'

CONFIG = '''daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 512; }}
http {{
    types {{ application/octet-stream bin exe zip; text/plain txt; }}
    default_type application/octet-stream;
    log_format luau '$request_method\\t$request_uri\\t$status\\t$body_bytes_sent\\t$http_range\\t$http_if_range\\t$request_time';
    access_log {dir}/access.log luau;
    client_body_temp_path {dir}/temp/body;
    proxy_temp_path {dir}/temp/proxy;
    fastcgi_temp_path {dir}/temp/fastcgi;
    uwsgi_temp_path {dir}/temp/uwsgi;
    scgi_temp_path {dir}/temp/scgi;
    sendfile on;
    keepalive_timeout 30s;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location /slow/ {{
            alias {root}/;
            # Small writes, so the rate holds within each second too.
            sendfile off;
            output_buffers 1 32k;
            limit_rate 1m;
        }}
        # A filter that finds nothing changes nothing, but drops Content-Length and the ranges.
        location /chunked/ {{
            alias {root}/;
            sub_filter_types *;
            sub_filter 'LUAU-NEVER-FOUND' '';
        }}
        location /endless/ {{
            root {dir};
            rewrite ^ /endless.bin break;
            sub_filter_types *;
            sub_filter 'LUAU-NEVER-FOUND' '';
        }}
        location /report/ {{
            return 200 "ok\\n";
        }}
        location /error/ {{
            return 500;
        }}
        # nginx's count of open connections, for wait_idle: not itself a logged request.
        location = /luau-status {{
            access_log off;
            stub_status;
        }}
    }}
}}
'''


def free_port():
    probe = socket.socket()
    probe.bind(('127.0.0.1', 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def write_atomic(path, text):
    with open(path + '.tmp', 'w') as f:
        f.write(text)
    os.replace(path + '.tmp', path)


class PackageServer:
    def __init__(self, directory, root=None):
        self.dir = os.path.abspath(directory)
        self.root = os.path.abspath(root or os.path.join(self.dir, 'root'))
        self.port = 0
        self.process = None

    def start(self):
        os.makedirs(os.path.join(self.dir, 'temp'), exist_ok=True)
        os.makedirs(self.root, exist_ok=True)
        # Holes only: it takes no room on the disk.
        with open(os.path.join(self.dir, 'endless.bin'), 'wb') as endless:
            endless.truncate(1 << 40)
        config = os.path.join(self.dir, 'nginx.conf')
        # A free port can be taken by another test between the probe and nginx's bind: retry.
        for _ in range(20):
            port = free_port()
            with open(config, 'w') as f:
                f.write(CONFIG.format(dir=self.dir, root=self.root, port=port))
            process = subprocess.Popen(
                [NGINX, '-p', self.dir, '-e', os.path.join(self.dir, 'error.log'), '-c', config],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.time() + 5
            while time.time() < deadline and process.poll() is None:
                try:
                    socket.create_connection(('127.0.0.1', port), timeout=1).close()
                    self.port, self.process = port, process
                    return self
                except OSError:
                    time.sleep(0.02)
            if process.poll() is None:
                process.kill()
            process.wait()
        raise RuntimeError('nginx did not start; see ' + os.path.join(self.dir, 'error.log'))

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None

    def url(self, path):
        return 'http://127.0.0.1:%d%s' % (self.port, path)

    def wait_idle(self, seconds):
        """True once no connection but the one asking is open: nginx logs a request before it
        closes its connection, so every request made so far is logged."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                with urllib.request.urlopen(self.url('/luau-status'), timeout=5) as answer:
                    status = answer.read().decode('ascii', 'replace')
                if int(status.split('Active connections:')[1].split()[0]) <= 1:
                    return True
            except (OSError, ValueError, IndexError):
                pass
            time.sleep(0.01)
        return False

    def requests(self):
        """(method, uri, status, body bytes, range, if-range, seconds) of every logged request."""
        try:
            with open(os.path.join(self.dir, 'access.log'), encoding='latin-1') as f:
                return [tuple(line.rstrip('\n').split('\t')) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    directory = sys.argv[1]
    root = None
    if '--root' in sys.argv:
        root = sys.argv[sys.argv.index('--root') + 1]
    server = PackageServer(directory, root).start()
    write_atomic(os.path.join(directory, 'port'), str(server.port))
    parent = os.getppid()
    deadline = time.time() + LIFETIME
    try:
        while time.time() < deadline and os.getppid() == parent and server.process.poll() is None:
            if os.path.exists(os.path.join(directory, 'stop')):
                break
            for asked in glob.glob(os.path.join(directory, 'idle-*.ask')):
                if server.wait_idle(60):
                    write_atomic(asked[:-len('.ask')], '1')
                os.remove(asked)
            time.sleep(0.02)
    finally:
        server.stop()
        write_atomic(os.path.join(directory, 'stopped'), '1')


if __name__ == '__main__':
    main()
