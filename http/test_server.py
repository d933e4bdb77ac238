#!/usr/bin/env python3
"""Scripted HTTP(S) server on 127.0.0.1 for the tests of the HTTP client and the download library,
optionally with tinyproxy.

Usage: test_server.py DIR [--tls CERT KEY] [--proxy]

DIR/scenario.json says what to answer (see answer()). The server writes DIR/port (and with
--proxy DIR/proxy_port) once it listens, logs every request to DIR/requests.log and ends when
DIR/stop appears, when its parent ends, or after ten minutes.
"""
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

LIFETIME = 600
stop = threading.Event()
lock = threading.Lock()
counts = {}
files = {}


def write_atomic(path, text):
    with open(path + '.tmp', 'w') as f:
        f.write(text)
    os.replace(path + '.tmp', path)


def read_request(conn, buffer):
    """One request head and body from the connection; None when it closed."""
    while b'\r\n\r\n' not in buffer:
        data = conn.recv(65536)
        if not data:
            return None, b''
        buffer += data
    head, buffer = buffer.split(b'\r\n\r\n', 1)
    lines = head.decode('latin-1').split('\r\n')
    method, target = lines[0].split(' ')[:2]
    headers = [line for line in lines[1:] if line]
    length = 0
    for line in headers:
        name, _, value = line.partition(':')
        if name.strip().lower() == 'content-length':
            length = int(value.strip() or 0)
    while len(buffer) < length:
        data = conn.recv(65536)
        if not data:
            break
        buffer += data
    body, buffer = buffer[:length], buffer[length:]
    return (method, target, headers, body), buffer


def pause(ms):
    stop.wait(ms / 1000.0)


def hold():
    while not stop.is_set():
        stop.wait(0.2)


def header_value(headers, name):
    for line in headers:
        key, _, value = line.partition(':')
        if key.strip().lower() == name:
            return value.strip()
    return None


def file_answer(plan, headers, request_headers):
    """The status, extra header lines and body for a plan that serves a file. With "ranges" a
    Range request gets its part (206), unless its If-Range names another validator than the
    plan's ETag or Last-Modified header, which gets the whole file (200); without, Range is
    ignored."""
    path = plan['file']
    with lock:
        if path not in files:
            with open(path, 'rb') as f:
                files[path] = f.read()
        data = files[path]
    wanted = header_value(request_headers, 'range')
    if not plan.get('ranges') or not wanted or not wanted.startswith('bytes='):
        return plan.get('status', '200 OK'), [], data
    validator = header_value(request_headers, 'if-range')
    if validator is not None and validator not in (header_value(headers, 'etag'),
                                                  header_value(headers, 'last-modified')):
        return '200 OK', [], data
    first, _, last = wanted[len('bytes='):].partition('-')
    start = int(first)
    end = min(int(last), len(data) - 1) if last else len(data) - 1
    if start >= len(data) or end < start:
        return '416 Range Not Satisfiable', ['Content-Range: bytes */%d' % len(data)], b''
    return ('206 Partial Content', ['Content-Range: bytes %d-%d/%d' % (start, end, len(data))],
            data[start:end + 1])


def answer(conn, plan, ports, request_headers):
    """Sends one answer as the route's plan says; returns whether the connection stays open.

    status "200 OK"; headers [lines]; body (text, each character one byte) repeated "repeat"
    times, or file: a Unix path whose bytes are the body (see file_answer for "ranges");
    "{port}" and "{proxy_port}" are replaced in body and headers; length "auto" (default),
    "none" (no Content-Length, the connection closes after the body) or a number to announce
    instead; chunked: a list of chunk sizes used in turn; pieces: write sizes used in turn, with
    piece_delay_ms between them; head_delay_ms before the answer; silent: never answer;
    stall_after: bytes of body to send before falling silent; drop_at / reset_at: bytes of body
    to send before closing the connection / resetting it; endless: body bytes without end.
    """
    if plan.get('silent'):
        hold()
        return False
    pause(plan.get('head_delay_ms', 0))

    def filled(text):
        return text.replace('{port}', str(ports['port'])).replace(
            '{proxy_port}', str(ports.get('proxy_port', 0)))

    headers = [filled(line) for line in plan.get('headers', [])]
    status = plan.get('status', '200 OK')
    if 'file' in plan:
        status, extra, body = file_answer(plan, headers, request_headers)
        headers += extra
    else:
        body = filled(plan.get('body', '')).encode('latin-1') * plan.get('repeat', 1)
    head = 'HTTP/1.1 ' + status + '\r\n'
    for line in headers:
        head += line + '\r\n'
    length = plan.get('length', 'auto')
    chunks = plan.get('chunked')
    keep = not plan.get('close') and length != 'none' and not plan.get('endless')
    if chunks:
        head += 'Transfer-Encoding: chunked\r\n'
    elif length == 'auto':
        head += 'Content-Length: %d\r\n' % len(body)
    elif length != 'none':
        head += 'Content-Length: %s\r\n' % length
    if not keep:
        head += 'Connection: close\r\n'
    conn.sendall((head + '\r\n').encode('latin-1'))

    if plan.get('endless'):
        block = b'e' * 65536
        while not stop.is_set():
            conn.sendall(block)
        return False
    if 'stall_after' in plan:
        conn.sendall(body[:plan['stall_after']])
        hold()
        return False
    if 'drop_at' in plan or 'reset_at' in plan:
        conn.sendall(body[:plan.get('drop_at', plan.get('reset_at'))])
        if 'reset_at' in plan:
            # A reset discards what the peer has not read yet: let it read first.
            pause(300)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        return False
    if chunks:
        at, turn = 0, 0
        while at < len(body):
            size = chunks[turn % len(chunks)]
            piece = body[at:at + size]
            conn.sendall(b'%x\r\n' % len(piece) + piece + b'\r\n')
            at += size
            turn += 1
            pause(plan.get('piece_delay_ms', 0))
        conn.sendall(b'0\r\n\r\n')
        return keep
    pieces = plan.get('pieces')
    if pieces:
        at, turn = 0, 0
        while at < len(body):
            size = pieces[turn % len(pieces)]
            conn.sendall(body[at:at + size])
            at += size
            turn += 1
            pause(plan.get('piece_delay_ms', 0))
    else:
        conn.sendall(body)
    return keep


def serve(conn, scenario, ports, log_path):
    buffer = b''
    try:
        while not stop.is_set():
            request, buffer = read_request(conn, buffer)
            if request is None:
                return
            method, target, headers, body = request
            path = target.split('?')[0]
            if '://' in path:  # absolute form, as a proxy would send it
                path = '/' + path.split('://', 1)[1].partition('/')[2]
            with lock:
                index = counts.get(path, 0)
                counts[path] = index + 1
                with open(log_path, 'a', encoding='utf-8') as log:
                    log.write('\x1f'.join([method + ' ' + target] + headers) + '\x1e%d\n' % len(body))
            routes = scenario.get('routes', {})
            plan = routes.get(target) or routes.get(path) or scenario.get('default') or {'status': '404 Not Found'}
            if 'sequence' in plan:
                sequence = plan['sequence']
                plan = sequence[min(index, len(sequence) - 1)]
            if not answer(conn, plan, ports, headers):
                return
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def start_tinyproxy(directory):
    for _ in range(20):
        probe = socket.socket()
        probe.bind(('127.0.0.1', 0))
        port = probe.getsockname()[1]
        probe.close()
        config = os.path.join(directory, 'tinyproxy.conf')
        lines = ['Port %d' % port, 'Listen 127.0.0.1', 'Timeout 60', 'MaxClients 100',
                 'Allow 127.0.0.1', 'LogLevel Critical']
        if os.geteuid() == 0:
            lines += ['User nobody', 'Group nogroup']
        with open(config, 'w') as f:
            f.write('\n'.join(lines) + '\n')
        proxy = subprocess.Popen(['tinyproxy', '-d', '-c', config], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 5
        while time.time() < deadline and proxy.poll() is None:
            try:
                socket.create_connection(('127.0.0.1', port), timeout=1).close()
                return proxy, port
            except OSError:
                time.sleep(0.05)
        proxy.kill()
        proxy.wait()
    raise RuntimeError('tinyproxy did not start')


def main():
    directory = sys.argv[1]
    args = sys.argv[2:]
    with open(os.path.join(directory, 'scenario.json'), encoding='utf-8') as f:
        scenario = json.load(f)
    context = None
    if '--tls' in args:
        at = args.index('--tls')
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args[at + 1], args[at + 2])

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', 0))
    listener.listen(128)
    listener.settimeout(0.2)
    ports = {'port': listener.getsockname()[1]}
    proxy = None
    if '--proxy' in args:
        proxy, ports['proxy_port'] = start_tinyproxy(directory)
        write_atomic(os.path.join(directory, 'proxy_port'), str(ports['proxy_port']))
    write_atomic(os.path.join(directory, 'port'), str(ports['port']))

    log_path = os.path.join(directory, 'requests.log')
    parent = os.getppid()
    deadline = time.time() + LIFETIME
    try:
        while time.time() < deadline and os.getppid() == parent:
            if os.path.exists(os.path.join(directory, 'stop')):
                break
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            conn.settimeout(None)
            if context is not None:
                def handshake_and_serve(raw):
                    try:
                        raw.settimeout(10)
                        tls = context.wrap_socket(raw, server_side=True)
                        tls.settimeout(None)
                    except (OSError, ssl.SSLError):
                        raw.close()
                        return
                    serve(tls, scenario, ports, log_path)
                threading.Thread(target=handshake_and_serve, args=(conn,), daemon=True).start()
            else:
                threading.Thread(target=serve, args=(conn, scenario, ports, log_path),
                                 daemon=True).start()
    finally:
        stop.set()
        if proxy is not None:
            proxy.terminate()
            try:
                proxy.wait(5)
            except subprocess.TimeoutExpired:
                proxy.kill()
        write_atomic(os.path.join(directory, 'stopped'), '1')


if __name__ == '__main__':
    main()
